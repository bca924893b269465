/*
 * Checks that the streaming JsonWriter produces byte-for-byte what WriteJSON writes for the same
 * data. The cases cover awkward strings, nested containers, integer extremes, and whole pages of
 * FileEntry written with WriteFileEntry against their ToJSON form. Finish is called on an rvalue
 * and yields the text.
 */
#include "base/json_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "pan/types.h"

namespace nimbrel {
namespace {

// Texts whose escaping is easy to get wrong; each must come out exactly as
// WriteJSON writes it.
const std::vector<std::string> kTrickyStrings = {
    "",
    "plain ascii",
    "中文文件夹/照片 2024.jpg",
    "<script>alert('x')</script> & more",
    "quote \" and backslash \\ and slash /",
    std::string("nul \0 byte", 10),
    "\b\f\n\r\t\x01\x1f\x7f",
    "line\xE2\x80\xA8sep\xE2\x80\xA9para",
    "\xE2\x80\xA7 stays",                       // neighbour of U+2028
    "emoji \xF0\x9F\x98\x80",
    "lone continuation \x80 end",
    "bad lead \xC0\xAF and \xFF",
    "cut \xE4\xB8",                             // sequence cut off by the end
    "broken \xE4\xB8" "A middle",               // breaking byte is read afresh
    "overlong \xE0\x80\x80 surrogate \xED\xA0\x80",
    "beyond \xF4\x90\x80\x80 max",
    "\xE2\x80",                                 // half of U+2028
    "\xF0\x9F\x98",
};

TEST(JsonWriterTest, StringsMatchWriteJSON) {
  for (const auto& text : kTrickyStrings) {
    JsonWriter out;
    // Each string is wrapped in a one-element array so both writers produce a complete document
    // from the same value.
    out.BeginArray().Value(text).EndArray();
    // PrintToString shows the raw bytes of a failing input.
    EXPECT_EQ(std::move(out).Finish(), WriteJSON(Json::array({text}))) << testing::PrintToString(text);
  }
}

TEST(JsonWriterTest, NestingNumbersAndKeysMatchWriteJSON) {
  JsonWriter out;
  // Keys are given in the same sorted order WriteJSON uses for an unordered Json. "a<b" checks
  // escaping inside keys, and INT64_MIN and INT64_MAX check full-range integers.
  out.BeginObject()
      .Key("a<b").Value(INT64_MIN)
      .Key("empty").BeginArray().EndArray()
      .Key("list").BeginArray().Value(true).Value(false).Value(std::int64_t{0}).BeginObject().EndObject().EndArray()
      .Key("max").Value(INT64_MAX)
      .Key("z").Value("x")
      .EndObject();
  const Json expected = {{"a<b", INT64_MIN},
                         {"empty", Json::array()},
                         {"list", {true, false, 0, Json::object()}},
                         {"max", INT64_MAX},
                         {"z", "x"}};
  EXPECT_EQ(std::move(out).Finish(), WriteJSON(expected));
}

TEST(JsonWriterTest, FileEntriesMatchTheirJSONForm) {
  std::vector<pan::FileEntry> page;
  for (std::size_t i = 0; i < kTrickyStrings.size(); ++i) {
    // Size i << 40 goes beyond 32 bits, and IsDir alternates, so every FileEntry field varies
    // across the page.
    page.push_back({.FsID = static_cast<std::int64_t>(i) * 1000000007,  // the first has none
                    .Path = "/" + kTrickyStrings[i],
                    .Name = kTrickyStrings[i],
                    .IsDir = i % 2 == 0,
                    .Size = static_cast<std::int64_t>(i) << 40,
                    .Modified = 1711958400 + static_cast<std::int64_t>(i)});
  }
  JsonWriter out;
  OrderedJson expected = OrderedJson::array();
  out.BeginArray();
  for (const auto& entry : page) {
    pan::WriteFileEntry(out, entry);
    expected.push_back(pan::ToJSON(entry));
  }
  out.EndArray();
  // The expected side is an OrderedJson, so WriteFileEntry must emit fields in ToJSON's order and
  // skip the same empty ones.
  EXPECT_EQ(std::move(out).Finish(), WriteJSON(expected));
}

}  // namespace
}  // namespace nimbrel
