// A stand-in for the server runtime in the Windows tests. A console program
// that does what its environment variables ask, in this order:
//
// Copied under another name than node.exe (a browser, Explorer), it only
// writes its record into STANDIN_RECORD_DIR and exits at once with code 0;
// with STANDIN_FETCH_MS=n it first waits n ms and then asks for
// http://localhost:3001/ as a browser does, [::1] first and 127.0.0.1 when
// that refuses, and appends "<address> <body>" (or "none") as a line to the
// file STANDIN_FETCH_LOG.
//
//   STANDIN_RECORD_DIR=dir    also write the record to dir\<exe name>-<pid>.txt
//   STANDIN_RECORD=path       write a record file (UTF-8, one item a line):
//                               cmdline=<GetCommandLineW>
//                               cwd=<current folder>
//                               flags=<STARTUPINFO dwFlags, hex> show=<wShowWindow>
//                               stdin=<bytes read from standard input (up to 16)>
//                               probe=valid|invalid|none
//                               env=<entry>, one line per entry of the block, in order
//   STANDIN_PROBE_HANDLE=n    a handle value (decimal) whose validity in this
//                             process the record reports (GetHandleInformation)
//   STANDIN_STDOUT=a|b        lines written to standard output ("|" separates)
//   STANDIN_STDERR=a|b        lines written to standard error
//   STANDIN_STDERR_FILE=path  then the bytes of that file, as they are (NULs, long lines)
//   STANDIN_LISTEN_MS=n       after n ms, listen on 127.0.0.1:PORT (PORT, default
//                             3001) and accept and close connections
//   STANDIN_PAGE=text         answer each connection with an HTTP response of that
//                             body once the request has come (else close at once)
//   STANDIN_LISTEN_STAMP=path write the precise system time (FILETIME ticks)
//                             at which listening began, for benchmarks
//   STANDIN_SCRIPT_EXIT=s=n   when the first argument's file name is s (backup.js, say),
//                             exit at once with code n, before the settings below
//                             (n "forever": never end, as a hung script)
//   STANDIN_EXIT_CODE=n       the exit code, decimal or 0x hex; default 0
//   STANDIN_EXIT_MS=n|forever when to exit, counted from the start. Default:
//                             never while listening, otherwise at once
//
// When listening fails the stand-in writes "listen failed" to standard error
// and exits with code 90.

// Winsock before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

std::string utf8(const wchar_t* text, std::size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string utf8(const std::wstring& text) {
  return utf8(text.data(), text.size());
}

bool env(const wchar_t* name, std::wstring& value) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return false;
  value.assign(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return true;
}

unsigned long long number(const std::wstring& text) {
  return std::wcstoull(text.c_str(), nullptr, 0);
}

void writeAll(HANDLE h, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

void writeLines(DWORD which, const std::wstring& text) {
  std::string bytes = utf8(text);
  for (char& c : bytes) {
    if (c == '|') c = '\n';
  }
  writeAll(GetStdHandle(which), bytes + "\n");
}

void copyFileTo(DWORD which, const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  char buffer[64 * 1024];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    writeAll(GetStdHandle(which), std::string(buffer, got));
  }
  CloseHandle(file);
}

std::string record(const std::wstring* probe) {
  std::string out;
  // The probe first, before this process opens handles of its own.
  std::string probeText = "none";
  if (probe != nullptr) {
    DWORD flags = 0;
    HANDLE h = reinterpret_cast<HANDLE>(std::uintptr_t(number(*probe)));
    probeText = GetHandleInformation(h, &flags) ? "valid" : "invalid";
  }
  const wchar_t* line = GetCommandLineW();
  out += "cmdline=" + utf8(line, wcslen(line)) + "\n";
  wchar_t dir[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
  out += "cwd=" + utf8(dir, n) + "\n";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  GetStartupInfoW(&info);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "flags=%lx show=%u\n", info.dwFlags,
                unsigned(info.wShowWindow));
  out += buffer;
  char input[16];
  DWORD got = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), input, sizeof input, &got, nullptr)) got = 0;
  out += "stdin=" + std::to_string(got) + "\n";
  out += "probe=" + probeText + "\n";
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    out += "env=" + utf8(p, wcslen(p)) + "\n";
  }
  FreeEnvironmentStringsW(block);
  return out;
}

struct Listen {
  DWORD delayMs = 0;
  int port = 3001;
  std::wstring stamp;
  std::string page;  // empty: close each connection at once
};

Listen listening;  // set before the listening thread starts, read-only afterwards

// Reads the request (up to its blank line), answers with the page, and ends.
DWORD WINAPI answer(void* parameter) {
  SOCKET c = SOCKET(reinterpret_cast<std::uintptr_t>(parameter));
  const std::string& page = listening.page;
  std::string request;
  char buffer[4096];
  for (int n; request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
              (n = recv(c, buffer, sizeof buffer, 0)) > 0;) {
    request.append(buffer, std::size_t(n));
  }
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
  send(c, response.data(), int(response.size()), 0);
  shutdown(c, SD_SEND);
  while (recv(c, buffer, sizeof buffer, 0) > 0) {
  }
  closesocket(c);
  return 0;
}

void writeStamp(const std::wstring& path) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  ULARGE_INTEGER ticks{{now.dwLowDateTime, now.dwHighDateTime}};
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  writeAll(file, std::to_string(ticks.QuadPart));
  CloseHandle(file);
}

DWORD WINAPI listen(void* parameter) {
  const Listen& what = *static_cast<Listen*>(parameter);
  Sleep(what.delayMs);
  WSADATA data;
  SOCKET s = INVALID_SOCKET;
  if (WSAStartup(MAKEWORD(2, 2), &data) == 0) s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(u_short(what.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s, 16) != 0) {
    writeAll(GetStdHandle(STD_ERROR_HANDLE), "listen failed\n");
    ExitProcess(90);
  }
  if (!what.stamp.empty()) writeStamp(what.stamp);
  for (;;) {
    SOCKET c = accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) continue;
    HANDLE t = what.page.empty()
                   ? nullptr
                   : CreateThread(nullptr, 0, answer, reinterpret_cast<void*>(std::uintptr_t(c)), 0,
                                  nullptr);
    if (t != nullptr) {
      CloseHandle(t);
    } else {
      closesocket(c);
    }
  }
}

// What a browser gets for http://localhost:3001/: it tries [::1] first and
// 127.0.0.1 only when that refuses. "<address> <body>", or "none".
std::string fetchLocalhost() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "none";
  for (const char* address : {"::1", "127.0.0.1"}) {
    sockaddr_storage at{};
    int length = 0;
    if (address[0] == ':') {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(3001);
      v6->sin6_addr.s6_addr[15] = 1;
      length = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(3001);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *v4;
    }
    SOCKET s = socket(at.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) continue;
    if (connect(s, reinterpret_cast<sockaddr*>(&at), length) != 0) {
      closesocket(s);
      continue;
    }
    DWORD ms = 10'000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost:3001\r\n\r\n";
    send(s, request.data(), int(request.size()), 0);
    std::string response;
    char buffer[4096];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
      response.append(buffer, std::size_t(n));
    closesocket(s);
    const std::size_t body = response.find("\r\n\r\n");
    return std::string(address) + " " +
           (body == std::string::npos ? response : response.substr(body + 4));
  }
  return "none";
}

void appendLine(const std::wstring& path, const std::string& line) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  writeAll(file, line + "\n");
  CloseHandle(file);
}

}  // namespace

// `unique`: never over an existing record. Process ids come back once a
// process is gone, so "<name>-<pid>" alone would overwrite an earlier run's.
void writeRecord(const std::wstring& path, bool unique = false) {
  std::wstring probe;
  bool hasProbe = env(L"STANDIN_PROBE_HANDLE", probe);
  std::string text = record(hasProbe ? &probe : nullptr);
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int n = 0; n < 1000 && file == INVALID_HANDLE_VALUE; ++n) {
    std::wstring name = !unique ? path : path + L"-" + std::to_wstring(n) + L".txt";
    file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                       unique ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!unique || GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file != INVALID_HANDLE_VALUE) {
    writeAll(file, text);
    CloseHandle(file);
  }
}

// The file name of this program, lower-cased.
std::wstring ownName() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, DWORD(std::size(path)));
  std::wstring name(path, n);
  name = name.substr(name.find_last_of(L"\\/") + 1);
  for (auto& c : name) c = wchar_t(towlower(c));
  return name;
}

int wmain(int argc, wchar_t** argv) {
  std::wstring value;
  const std::wstring name = ownName();
  if (env(L"STANDIN_RECORD_DIR", value)) {
    writeRecord(value + L"\\" + name + L"-" + std::to_wstring(GetCurrentProcessId()), true);
  }
  if (name != L"node.exe" && name != L"standin.exe") {
    if (env(L"STANDIN_FETCH_MS", value)) {
      Sleep(DWORD(number(value)));
      std::wstring log;
      if (env(L"STANDIN_FETCH_LOG", log)) appendLine(log, fetchLocalhost());
    }
    ExitProcess(0);
  }
  if (env(L"STANDIN_RECORD", value)) writeRecord(value);
  if (env(L"STANDIN_SCRIPT_EXIT", value) && argc > 1) {
    std::wstring script = argv[1];
    script = script.substr(script.find_last_of(L"\\/") + 1);
    std::size_t eq = value.find(L'=');
    if (eq != std::wstring::npos && value.substr(0, eq) == script) {
      if (value.substr(eq + 1) == L"forever") Sleep(INFINITE);
      ExitProcess(DWORD(number(value.substr(eq + 1))));
    }
  }
  if (env(L"STANDIN_STDOUT", value)) writeLines(STD_OUTPUT_HANDLE, value);
  if (env(L"STANDIN_STDERR", value)) writeLines(STD_ERROR_HANDLE, value);
  if (env(L"STANDIN_STDERR_FILE", value)) copyFileTo(STD_ERROR_HANDLE, value);

  const bool listens = env(L"STANDIN_LISTEN_MS", value);
  if (listens) {
    listening.delayMs = DWORD(number(value));
    if (env(L"PORT", value)) listening.port = int(number(value));
    if (env(L"STANDIN_LISTEN_STAMP", value)) listening.stamp = value;
    if (env(L"STANDIN_PAGE", value)) listening.page = utf8(value);
    HANDLE thread = CreateThread(nullptr, 0, listen, &listening, 0, nullptr);
    if (thread != nullptr) CloseHandle(thread);
  }

  DWORD exitCode = 0;
  if (env(L"STANDIN_EXIT_CODE", value)) exitCode = DWORD(number(value));
  DWORD exitMs = listens ? INFINITE : 0;
  if (env(L"STANDIN_EXIT_MS", value))
    exitMs = value == L"forever" ? INFINITE : DWORD(number(value));
  Sleep(exitMs);
  // ExitProcess rather than a return: the code may be any 32-bit value.
  ExitProcess(exitCode);
}
