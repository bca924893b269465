// Path multiplexer: exact patterns ("/api/v1/health") and subtree patterns
// ending in "/" ("/api/" matches every path below it). The longest matching
// pattern wins; no match gets the plain-text 404.
#pragma once

#include <string>
#include <vector>

#include "net/http.h"

namespace nimbrel::net {

class ServeMux {
 public:
  void Handle(std::string pattern, Handler handler);
  // Dispatches on the request's decoded path.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // The handler for `path`, or nullptr when nothing matches.
  const Handler* Match(const std::string& path) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> entries_;  // longest pattern first
};

}  // namespace nimbrel::net
