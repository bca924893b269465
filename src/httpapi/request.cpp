/*
 * Implements the shared request readers: integer query parameters, the session cookie and
 * BodyDecoder. BodyDecoder reads and parses the body once, in its constructor. Each Field call
 * then looks up one key through find, which checks the value's type and records the first error.
 * Once an error is recorded, every later call returns at once. RespondIfFailed turns the stored
 * error into a 413 or a 400 answer.
 */
#include "httpapi/request.h"

#include <charconv>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "httpapi/respond.h"

namespace nimbrel::httpapi {
namespace {

// A whole decimal number with an optional sign, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Rejects a bare sign and a doubled sign such as "--5" or "+-5".
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // The negative range reaches one further. For "-9223372036854775808" the magnitude is kMax+1, 0
  // - magnitude wraps in unsigned arithmetic to the same bit pattern, and the cast gives
  // INT64_MIN.
  if (magnitude > kMax + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - magnitude);
}

}  // namespace

std::int64_t parseIntParam(const net::Request& r, std::string_view key, std::int64_t fallback) {
  const std::string value = r.QueryValue(key);
  // Only surrounding space is trimmed: " 12 " gives 12, while "12abc" and "" give fallback.
  return parseDecimal(strings::TrimSpace(value)).value_or(fallback);
}

std::string browserSessionToken(const net::Request& r) {
  auto cookie = r.Cookie(kSessionCookie);
  if (!cookie) return "";
  // A missing cookie and a blank one both yield "".
  return std::string(strings::TrimSpace(*cookie));
}

BodyDecoder::BodyDecoder(net::Request& r) {
  auto body = r.ReadBody();
  if (!body) {
    error_ = std::move(body.error());
    return;
  }
  auto parsed = ParseJSON(*body);
  if (!parsed) {
    error_ = std::move(parsed.error());
    return;
  }
  // A "null" body leaves object_ as the empty object, so every Field call later leaves its target
  // unchanged.
  if (parsed->is_null()) return;
  if (!parsed->is_object()) {
    error_ = Error(std::string("json: request body must be an object, not ") + parsed->type_name());
    return;
  }
  object_ = std::move(*parsed);
}

const Json* BodyDecoder::find(std::string_view key, Json::value_t kind, std::string_view kind_name) {
  if (error_) return nullptr;
  auto it = object_.find(key);
  // An absent field and a null field both count as not given: no error is recorded and nothing is
  // written.
  if (it == object_.end() || it->is_null()) return nullptr;
  // is_number_integer also holds for unsigned JSON integers, so those pass here. Values such as
  // 3.0 or "3" fail.
  const bool fits = kind == Json::value_t::number_integer ? it->is_number_integer() : it->type() == kind;
  if (!fits) {
    error_ = Error("json: field \"" + std::string(key) + "\" must be " + std::string(kind_name) +
                   ", not " + it->type_name());
    return nullptr;
  }
  return &*it;
}

BodyDecoder& BodyDecoder::Field(std::string_view key, std::string& out) {
  if (const Json* value = find(key, Json::value_t::string, "a string")) out = value->get<std::string>();
  return *this;
}

BodyDecoder& BodyDecoder::Field(std::string_view key, std::vector<std::string>& out) {
  const Json* value = find(key, Json::value_t::array, "a list of strings");
  if (!value) return *this;
  // Collects into a temporary, so a list with one bad item leaves out unchanged.
  std::vector<std::string> items;
  for (const Json& item : *value) {
    if (!item.is_string()) {
      error_ = Error("json: field \"" + std::string(key) + "\" must be a list of strings, not a list holding " +
                     item.type_name());
      return *this;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return *this;
}

BodyDecoder& BodyDecoder::Field(std::string_view key, std::int64_t& out) {
  const Json* value = find(key, Json::value_t::number_integer, "a whole number");
  if (!value) return *this;
  // Large positive numbers arrive as unsigned. Those above INT64_MAX, such as
  // 18446744073709551615, are refused instead of wrapping.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    error_ = Error("json: field \"" + std::string(key) + "\" is out of range");
    return *this;
  }
  out = value->get<std::int64_t>();
  return *this;
}

BodyDecoder& BodyDecoder::Field(std::string_view key, bool& out) {
  if (const Json* value = find(key, Json::value_t::boolean, "a boolean")) out = value->get<bool>();
  return *this;
}

bool BodyDecoder::RespondIfFailed(net::ResponseWriter& w, std::string_view fixed_message) const {
  if (!error_) return false;
  // A body over the cap always gives 413, whatever fixed_message says.
  if (error_->is(Error::Kind::kTooLarge)) {
    respondError(w, 413, "request body too large");
  } else {
    respondError(w, 400, fixed_message.empty() ? std::string_view(error_->message()) : fixed_message);
  }
  return true;
}

}  // namespace nimbrel::httpapi
