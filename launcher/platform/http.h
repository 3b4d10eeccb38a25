#pragma once
// HTTP requests with WinHTTP.

#include <string>

#include "platform/values.h"

namespace velmo {

struct HttpResult {
  Error error;       // no answer, a refused connection or certificate, a status other than 200
  int status = 0;    // the HTTP status, when one came
  std::string body;  // httpGet's answer
  std::uint64_t bytes = 0;  // what came of the body (httpDownload: what was written)
  bool tooLong = false;     // more than the limit came: the rest was not read
};

}  // namespace velmo
