// GET requests with WinHTTP for the update feed: the system's proxy settings,
// a time limit on every step and on the whole, no redirects, TLS 1.2 or later
// for https.

#include <windows.h>

#include <winhttp.h>

#include <algorithm>

#include "platform/windows/handle.h"
#include "platform/windows/http_tls.h"
#include "platform/windows/late_dll.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// WinHTTP, loaded by the first request: a launcher without a feed never makes
// one, so it never loads the DLL.
struct WinHttpCalls {
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle;
  decltype(&::WinHttpConnect) WinHttpConnect;
  decltype(&::WinHttpCrackUrl) WinHttpCrackUrl;
  decltype(&::WinHttpOpen) WinHttpOpen;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders;
  decltype(&::WinHttpReadData) WinHttpReadData;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest;
  decltype(&::WinHttpSetOption) WinHttpSetOption;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts;
};

// The functions, or nullptr when winhttp.dll cannot be loaded.
const WinHttpCalls* winHttp() {
  static WinHttpCalls calls;
  static const bool loaded = loadLate(
      L"winhttp.dll",
      {VELMO_LATE_PROC(calls, WinHttpCloseHandle), VELMO_LATE_PROC(calls, WinHttpConnect),
       VELMO_LATE_PROC(calls, WinHttpCrackUrl), VELMO_LATE_PROC(calls, WinHttpOpen),
       VELMO_LATE_PROC(calls, WinHttpOpenRequest), VELMO_LATE_PROC(calls, WinHttpQueryHeaders),
       VELMO_LATE_PROC(calls, WinHttpReadData), VELMO_LATE_PROC(calls, WinHttpReceiveResponse),
       VELMO_LATE_PROC(calls, WinHttpSendRequest), VELMO_LATE_PROC(calls, WinHttpSetOption),
       VELMO_LATE_PROC(calls, WinHttpSetTimeouts)});
  return loaded ? &calls : nullptr;
}

using InternetHandle = NullOr<HINTERNET, [](HINTERNET h) { winHttp()->WinHttpCloseHandle(h); }>;
using OwnedInternet = Owned<InternetHandle>;

constexpr DWORD kResolveMs = 15'000, kConnectMs = 15'000, kSendMs = 30'000, kReceiveMs = 60'000;

// The end of the whole request. Every step's own limit is cut to what is left
// of it, so that the limits of the steps cannot add up past it.
struct Deadline {
  ULONGLONG end;
  std::int64_t limitMs;

  // What is left, at most `step`; 0 once it has passed. Never 0 otherwise:
  // WinHTTP takes a limit of 0 as none.
  DWORD left(DWORD step) const {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return 0;
    const ULONGLONG rest = end - now;
    return DWORD(rest < step ? rest : step);
  }
  std::string passed() const {
    return "timed out: no whole answer within " + std::to_string(limitMs / 1000) + " s";
  }
};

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

// The limits of the steps still to come. Under Wine 8 the receive limit does
// not bound the wait for the answer's headers: that one is set on its own.
bool setLimits(HINTERNET request, const Deadline& d, bool beforeSend) {
  const DWORD receive = d.left(kReceiveMs);
  if (receive == 0) return false;
  if (beforeSend) {
    // The name's lookup, the connection and the sending happen in one call:
    // each of them gets a third of what is left at most.
    const DWORD third = std::max<DWORD>(1, d.left(3 * kSendMs) / 3);
    if (!winHttp()->WinHttpSetTimeouts(request, int(std::min(kResolveMs, third)),
                                       int(std::min(kConnectMs, third)),
                                       int(std::min(kSendMs, third)), int(receive))) {
      return false;
    }
  }
  DWORD value = receive;
  return winHttp()->WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value,
                                     sizeof value) &&
         winHttp()->WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value,
                                     sizeof value);
}

void request(const std::string& url, const std::string& userAgent, const Deadline& d, Answer& a) {
  if (winHttp() == nullptr) {
    a.result.error = "open: winhttp.dll could not be loaded from the system folder";
    return;
  }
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
  if (!winHttp()->WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts)) {
    a.result.error = failure("address", GetLastError());
    return;
  }
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  // The system's proxy settings, as the user's browser has them; older
  // systems know only WinHTTP's own.
  a.session.reset(winHttp()->WinHttpOpen(widen(userAgent).c_str(),
                                         WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                         WINHTTP_NO_PROXY_BYPASS, 0));
  if (!a.session) {
    a.session.reset(winHttp()->WinHttpOpen(widen(userAgent).c_str(),
                                           WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                           WINHTTP_NO_PROXY_BYPASS, 0));
  }
  if (!a.session) {
    a.result.error = failure("open", GetLastError());
    return;
  }
  if (secure) {
    HINTERNET session = a.session.get();
    DWORD code = 0;
    const auto taken = requireModernTls([&](std::uint32_t flags) {
      DWORD protocols = flags;
      if (winHttp()->WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                                      sizeof protocols)) {
        return true;
      }
      code = GetLastError();
      return false;
    });
    if (!taken) {
      a.result.error = "TLS 1.2 could not be required (error " + std::to_string(code) +
                       "), so nothing was asked";
      return;
    }
  }
  a.connection.reset(winHttp()->WinHttpConnect(a.session.get(), host, parts.nPort, 0));
  if (!a.connection) {
    a.result.error = failure("connect", GetLastError());
    return;
  }
  const std::wstring object = std::wstring(path) + extra;
  a.request.reset(winHttp()->WinHttpOpenRequest(a.connection.get(), L"GET", object.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                secure ? WINHTTP_FLAG_SECURE : 0));
  if (!a.request) {
    a.result.error = failure("request", GetLastError());
    return;
  }
  // An answer from elsewhere is no answer: the address is the one built in or signed.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  winHttp()->WinHttpSetOption(a.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never,
                              sizeof never);
  // No cookies, no credentials: nothing of the user goes with the request.
  DWORD noCookies = WINHTTP_DISABLE_COOKIES;
  winHttp()->WinHttpSetOption(a.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noCookies,
                              sizeof noCookies);
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  winHttp()->WinHttpSetOption(a.request.get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon,
                              sizeof logon);
  if (!setLimits(a.request.get(), d, true)) {
    a.result.error = d.left(1) == 0 ? d.passed() : failure("time limits", GetLastError());
    return;
  }
  if (!winHttp()->WinHttpSendRequest(a.request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                     WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    a.result.error = failure("send", GetLastError());
    return;
  }
  if (!setLimits(a.request.get(), d, false)) {
    a.result.error = d.left(1) == 0 ? d.passed() : failure("time limits", GetLastError());
    return;
  }
  if (!winHttp()->WinHttpReceiveResponse(a.request.get(), nullptr)) {
    const DWORD code = GetLastError();
    a.result.error =
        code == ERROR_WINHTTP_TIMEOUT && d.left(1) == 0 ? d.passed() : failure("receive", code);
    return;
  }
  DWORD status = 0, size = sizeof status;
  if (!winHttp()->WinHttpQueryHeaders(
          a.request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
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
void readBody(Answer& a, const Deadline& d, std::uint64_t maxBytes, Take take) {
  char buffer[64 * 1024];
  for (;;) {
    const std::uint64_t room = maxBytes + 1 - a.result.bytes;
    DWORD got = 0;
    const DWORD want = DWORD(room < sizeof buffer ? room : sizeof buffer);
    if (!setLimits(a.request.get(), d, false)) {
      a.result.error = d.left(1) == 0 ? d.passed() : failure("time limits", GetLastError());
      return;
    }
    if (!winHttp()->WinHttpReadData(a.request.get(), buffer, want, &got)) {
      const DWORD code = GetLastError();
      a.result.error =
          code == ERROR_WINHTTP_TIMEOUT && d.left(1) == 0 ? d.passed() : failure("read", code);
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

std::optional<std::uint32_t> requireModernTls(const std::function<bool(std::uint32_t)>& set) {
  for (std::uint32_t flags :
       {std::uint32_t(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3),
        std::uint32_t(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2)}) {
    if (set(flags)) return flags;
  }
  return std::nullopt;
}

HttpResult WindowsPlatform::httpGet(const std::string& url, const std::string& userAgent,
                                    std::uint64_t maxBytes, std::int64_t limitMs) {
  const Deadline d{GetTickCount64() + ULONGLONG(std::max<std::int64_t>(limitMs, 0)), limitMs};
  Answer a;
  request(url, userAgent, d, a);
  if (a.result.error) return a.result;
  readBody(a, d, maxBytes, [&](const char* data, DWORD n) {
    a.result.body.append(data, n);
    return true;
  });
  return a.result;
}

HttpResult WindowsPlatform::httpDownload(const std::string& url, const std::string& userAgent,
                                         const std::string& path, std::uint64_t maxBytes,
                                         std::int64_t limitMs) {
  const Deadline d{GetTickCount64() + ULONGLONG(std::max<std::int64_t>(limitMs, 0)), limitMs};
  Answer a;
  request(url, userAgent, d, a);
  if (a.result.error) return a.result;
  OwnedFile file(CreateFileW(widen(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    a.result.error = "create " + path + ": " + systemMessage(GetLastError());
    return a.result;
  }
  // Marked for deletion while it is written: a launcher that ends meanwhile
  // ("Stop and exit", --stop, the end of the session) leaves no part behind,
  // as the system deletes the file when it closes the process's handles.
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool marked =
      SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone);
  readBody(a, d, maxBytes, [&](const char* data, DWORD n) {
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
  FILE_DISPOSITION_INFO kept{FALSE};
  if (marked && !SetFileInformationByHandle(file.get(), FileDispositionInfo, &kept, sizeof kept) &&
      !a.result.error) {
    a.result.error = "keep " + path + ": " + systemMessage(GetLastError());
  }
  return a.result;
}

}  // namespace velmo
