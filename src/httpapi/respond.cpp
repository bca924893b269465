/*
 * Writes the status and then the body on the writer. respondError wraps its message in a
 * key-sorted Json object, and requireMethod uses respondError for its 405.
 */
#include "httpapi/respond.h"

#include <string>

namespace nimbrel::httpapi {

void respondJSON(net::ResponseWriter& w, int status, const Json& body) {
  w.WriteHeader(status);
  (void)w.Write(WriteJSON(body));
}

void respondJSON(net::ResponseWriter& w, int status, const OrderedJson& body) {
  w.WriteHeader(status);
  (void)w.Write(WriteJSON(body));
}

void respondError(net::ResponseWriter& w, int status, std::string_view message) {
  respondJSON(w, status, Json{{"error", message}});
}

bool requireMethod(net::ResponseWriter& w, const net::Request& r, std::string_view method) {
  // The method comparison is exact and case-sensitive, so "get" is answered with 405.
  if (r.method == method) return true;
  respondError(w, 405, "method not allowed");
  return false;
}

}  // namespace nimbrel::httpapi
