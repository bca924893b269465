/*
 * Dispatches requests by path to registered handlers. entries_ is kept sorted longest pattern
 * first, so Match's linear scan returns the longest matching pattern, and ServeHTTP runs that
 * handler or NotFound.
 */
#include "net/serve_mux.h"

#include <algorithm>

namespace nimbrel::net {

void ServeMux::Handle(std::string pattern, Handler handler) {
  Entry entry{std::move(pattern), std::move(handler)};
  // Keep longer patterns first; an equal pattern replaces the earlier one.
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.pattern == entry.pattern; });
  if (same != entries_.end()) {
    *same = std::move(entry);
    return;
  }
  // Inserting before the first shorter pattern places a new entry after those of equal length.
  auto pos = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.pattern.size() < entry.pattern.size();
  });
  entries_.insert(pos, std::move(entry));
}

const Handler* ServeMux::Match(const std::string& path) const {
  for (const Entry& e : entries_) {
    // An empty pattern matches only the empty path.
    bool subtree = !e.pattern.empty() && e.pattern.back() == '/';
    if (subtree ? path.starts_with(e.pattern) : path == e.pattern) return &e.handler;
  }
  return nullptr;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (const Handler* h = Match(r.path)) {
    (*h)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace nimbrel::net
