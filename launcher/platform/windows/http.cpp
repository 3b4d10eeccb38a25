// GET requests with WinHTTP for the update feed: the system's proxy settings,
// a time limit on every step, no redirects, TLS 1.2 or later for https.

#include <windows.h>

#include <winhttp.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

using InternetHandle = NullOr<HINTERNET, [](HINTERNET h) { WinHttpCloseHandle(h); }>;
using OwnedInternet = Owned<InternetHandle>;

constexpr int kResolveMs = 15'000, kConnectMs = 15'000, kSendMs = 30'000, kReceiveMs = 60'000;

std::string failure(const char* step, DWORD code) {
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the name could not be resolved";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "no connection could be made";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection was reset";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the server's certificate was refused";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the answer was no HTTP";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "the address is not http or https";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "the address is not valid";
      break;
    default:
      break;
  }
  return std::string(step) + ": " +
         (what ? std::string(what) : "WinHTTP error " + std::to_string(code)) + " (" +
         std::to_string(code) + ")";
}

// An open request whose answer's headers have come, or an error.
struct Answer {
  OwnedInternet session, connection, request;
  HttpResult result;
};

void request(const std::string& url, const std::string& userAgent, Answer& a) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = DWORD(std::size(host));
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = DWORD(std::size(path));
  wchar_t extra[2048] = {};
  parts.lpszExtraInfo = extra;
  parts.dwExtraInfoLength = DWORD(std::size(extra));
  if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) {
    a.result.error = failure("address", GetLastError());
    return;
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // The system's proxy settings, as the user's browser has them; older
  // systems know only WinHTTP's own.
  a.session.reset(WinHttpOpen(widen(userAgent).c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!a.session) {
    a.session.reset(WinHttpOpen(widen(userAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!a.session) {
    a.result.error = failure("open", GetLastError());
    return;
  }
  WinHttpSetTimeouts(a.session.get(), kResolveMs, kConnectMs, kSendMs, kReceiveMs);
  if (secure) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    WinHttpSetOption(a.session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                     sizeof protocols);
  }
  a.connection.reset(WinHttpConnect(a.session.get(), host, parts.nPort, 0));
  if (!a.connection) {
    a.result.error = failure("connect", GetLastError());
    return;
  }
  const std::wstring object = std::wstring(path) + extra;
  a.request.reset(WinHttpOpenRequest(a.connection.get(), L"GET", object.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     secure ? WINHTTP_FLAG_SECURE : 0));
  if (!a.request) {
    a.result.error = failure("request", GetLastError());
    return;
  }
  // An answer from elsewhere is no answer: the address is the one built in or signed.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(a.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // No cookies, no credentials: nothing of the user goes with the request.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(a.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies, sizeof noCookies);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(a.request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  if (!WinHttpSendRequest(a.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                          WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    a.result.error = failure("send", GetLastError());
    return;
  }
  if (!WinHttpReceiveResponse(a.request.get(), nullptr)) {
    a.result.error = failure("receive", GetLastError());
    return;
  }
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(a.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    a.result.error = failure("status", GetLastError());
    return;
  }
  a.result.status = int(status);
  if (status != 200) a.result.error = "the server answered HTTP " + std::to_string(status);
}

// Reads the body in pieces, handing each to `take`, up to maxBytes and one
// byte more, which is enough to know that there is more than allowed.
template <typename Take>
void readBody(Answer& a, std::uint64_t maxBytes, Take take) {
  char buffer[64 * 1024];
  for (;;) {
    const std::uint64_t room = maxBytes + 1 - a.result.bytes;
    DWORD got = 0;
    const DWORD want = DWORD(room < sizeof buffer ? room : sizeof buffer);
    if (!WinHttpReadData(a.request.get(), buffer, want, &got)) {
      a.result.error = failure("read", GetLastError());
      return;
    }
    if (got == 0) return;
    std::uint64_t keep = got;
    if (a.result.bytes + got > maxBytes) {
      keep = maxBytes - a.result.bytes;
      a.result.tooLong = true;
    }
    if (keep > 0 && !take(buffer, DWORD(keep))) return;
    a.result.bytes += keep;
    if (a.result.tooLong) return;
  }
}

}  // namespace

HttpResult WindowsPlatform::httpGet(const std::string& url, const std::string& userAgent,
                                    std::uint64_t maxBytes) {
  Answer a;
  request(url, userAgent, a);
  if (a.result.error) return a.result;
  readBody(a, maxBytes, [&](const char* data, DWORD n) {
    a.result.body.append(data, n);
    return true;
  });
  return a.result;
}

HttpResult WindowsPlatform::httpDownload(const std::string& url, const std::string& userAgent,
                                         const std::string& path, std::uint64_t maxBytes) {
  Answer a;
  request(url, userAgent, a);
  if (a.result.error) return a.result;
  OwnedFile file(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    a.result.error = "create " + path + ": " + systemMessage(GetLastError());
    return a.result;
  }
  readBody(a, maxBytes, [&](const char* data, DWORD n) {
    DWORD written = 0;
    if (!WriteFile(file.get(), data, n, &written, nullptr) || written != n) {
      a.result.error = "write " + path + ": " + systemMessage(GetLastError());
      return false;
    }
    return true;
  });
  if (!FlushFileBuffers(file.get()) && !a.result.error) {
    a.result.error = "write " + path + ": " + systemMessage(GetLastError());
  }
  return a.result;
}

}  // namespace velmo
