/*
 * Holds a handler's status, headers and body in memory; writing or flushing before WriteHeader
 * fixes the status at 200, and Flush only counts calls.
 */
#include "support/response_recorder.h"

namespace nimbrel::testing {

void ResponseRecorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

Status ResponseRecorder::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
  return {};
}

Status ResponseRecorder::Flush() {
  WriteHeader(200);
  ++flushes_;
  return {};
}

Json ResponseRecorder::json() const {
  return Json::parse(body_, nullptr, /*allow_exceptions=*/false);
}

}  // namespace nimbrel::testing
