#pragma once
// HTTP of the double: an answer by address; a download writes its body as a
// file of the double.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake/core.h"
#include "fake/files.h"

namespace velmo::testing {

class FakeHttp : public virtual FakeCore, public virtual FakeFiles {
 public:
  std::map<std::string, HttpResult> http;          // url -> answer (a download gets its body)
  std::vector<std::string> requests;               // "<url> <user agent>" of each request
  std::vector<std::int64_t> requestLimits;         // the time each request may take
  std::function<void(const std::string&)> onHttp;  // runs inside a request, before its answer

  HttpResult httpGet(const std::string& url, const std::string& userAgent, std::uint64_t maxBytes,
                     std::int64_t limitMs) override {
    std::function<void(const std::string&)> during;
    {
      std::lock_guard l(mu);
      requests.push_back(url + " " + userAgent);
      requestLimits.push_back(limitMs);
      during = onHttp;
    }
    if (during) during(url);
    std::lock_guard l(mu);
    auto it = http.find(url);
    HttpResult none;
    none.error = "connect: no connection could be made (12029)";
    if (it == http.end()) return none;
    HttpResult r = it->second;
    if (!r.error && r.body.size() > maxBytes) {
      r.body.resize(maxBytes);
      r.tooLong = true;
    }
    r.bytes = r.body.size();
    return r;
  }
  HttpResult httpDownload(const std::string& url, const std::string& userAgent,
                          const std::string& path, std::uint64_t maxBytes,
                          std::int64_t limitMs) override {
    HttpResult r = httpGet(url, userAgent, maxBytes, limitMs);
    std::lock_guard l(mu);
    if (r.error) return r;
    if (exists(path) || blocked(path)) {
      r.error = "create " + path + (exists(path) ? ": The file exists." : ": Access is denied.");
      return r;
    }
    files[path] = r.body;
    r.body.clear();
    return r;
  }
};

}  // namespace velmo::testing
