// An in-memory net::ResponseWriter for handler unit tests: it records the
// status, the headers and the body a handler writes.
//
//   ResponseRecorder rec;
//   handler(rec, request);
//   EXPECT_EQ(rec.status(), 200);
//   EXPECT_EQ(rec.body(), "{\"status\":\"ok\"}\n");
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "net/http.h"

namespace nimbrel::testing {

class ResponseRecorder : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers_; }
  // The first call wins, as on a real connection.
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  Status Flush() override;
  // The status written so far, 0 before anything was written.
  int status() const override { return status_; }

  const net::Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  // Number of Flush calls (streaming handlers).
  int flushes() const { return flushes_; }
  // The body parsed as JSON; a body that is not JSON gives a discarded value.
  Json json() const;

 private:
  net::Headers headers_;
  std::string body_;
  int status_ = 0;
  int flushes_ = 0;
};

}  // namespace nimbrel::testing
