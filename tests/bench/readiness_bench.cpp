// Prints the launcher's added readiness latency (from the stand-in's listen to
// ensureServer returning) over many starts, and the cost of the error tail on a
// huge error file against a small one. A benchmark, not a test.
//
// usage: readiness_bench <install folder with runtime\node.exe = stand-in> <starts>

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "server/error_tail.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/stopping.h"
#include "state.h"

namespace {

double preciseNowMs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER t{{ft.dwLowDateTime, ft.dwHighDateTime}};
  return double(t.QuadPart) / 10'000.0;
}

double readStampMs(const std::string& path) {
  unsigned long long ticks = 0;
  if (FILE* f = _wfopen(velmo::widen(path).c_str(), L"rb")) {
    if (std::fscanf(f, "%llu", &ticks) != 1) ticks = 0;
    std::fclose(f);
  }
  return double(ticks) / 10'000.0;
}

void writeErrors(const std::string& path, const std::string& chunk, std::uint64_t total) {
  FILE* f = _wfopen(velmo::widen(path).c_str(), L"wb");
  if (f == nullptr) return;
  for (std::uint64_t written = 0; written < total; written += chunk.size()) {
    std::fwrite(chunk.data(), 1, chunk.size(), f);
  }
  std::fclose(f);
}

std::size_t peakPrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                       sizeof pmc);
  return pmc.PeakPagefileUsage;
}

void tailCost(const char* label) {
  std::size_t before = peakPrivateBytes();
  auto t = std::chrono::steady_clock::now();
  std::string tail = velmo::tailErrors();
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  // Some systems (Wine) report the current figure as the peak: never below zero.
  std::size_t after = peakPrivateBytes();
  std::printf("tailErrors %-24s %9.2f ms  peak private bytes +%zu KiB  (%zu lines)\n", label, ms,
              (after > before ? after - before : 0) / 1024,
              std::size_t(std::count(tail.begin(), tail.end(), '\n') + !tail.empty()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: readiness_bench <install folder> <starts>\n");
    return 2;
  }
  velmo::WindowsPlatform platform;
  velmo::setPlatform(platform);
  velmo::appDir = velmo::narrow(argv[1]);
  velmo::dataDir = velmo::joinPath({velmo::appDir, "data"});
  velmo::nodeExe = velmo::joinPath({velmo::appDir, "runtime", "node.exe"});
  platform.makeDirs(velmo::dataDir);
  velmo::makeJob();
  const int starts = _wtoi(argv[2]);
  const std::string stamp = velmo::joinPath({velmo::dataDir, "listen-stamp.txt"});
  SetEnvironmentVariableW(L"STANDIN_LISTEN_STAMP", velmo::widen(stamp).c_str());

  std::vector<double> added;
  for (int i = 0; i < starts; ++i) {
    // Spread the listen moment over the poll period.
    std::wstring delay = std::to_wstring(400 + (i * 97) % 600);
    SetEnvironmentVariableW(L"STANDIN_LISTEN_MS", delay.c_str());
    DeleteFileW(velmo::widen(stamp).c_str());
    if (!velmo::ensureServer()) return 1;
    double returned = preciseNowMs();
    added.push_back(returned - readStampMs(stamp));
    velmo::stopServer();
    velmo::waitPort(false, 10'000);
    // The waiter reads stopping when it lets the server go; only then re-arm.
    for (;;) {
      {
        std::lock_guard lock(velmo::serverMu);
        if (!velmo::serverCmd) {
          velmo::stopping = false;
          break;
        }
      }
      Sleep(10);
    }
  }
  std::sort(added.begin(), added.end());
  std::printf(
      "readiness: %d starts; listen -> ensureServer returned: min %.0f ms, median %.0f ms, "
      "max %.0f ms (poll period 300 ms, probe timeout 400 ms)\n",
      starts, added.front(), added[added.size() / 2], added.back());

  const std::string errors = velmo::errorFilePath();
  const std::string line = "    at a runaway stack frame (run.js:12:34) 0123456789\n";
  writeErrors(errors, line, 1024);
  tailCost("1 KiB");
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += line;
  writeErrors(errors, chunk, 1ull << 30);
  tailCost("1 GiB");
  // A last line longer than the first window: the wide one is read as well.
  if (FILE* f = _wfopen(velmo::widen(errors).c_str(), L"ab")) {
    const std::string huge = "at " + std::string(2u << 20, 'W') + "(run.js:1:2)\n";
    std::fwrite(huge.data(), 1, huge.size(), f);
    std::fclose(f);
  }
  tailCost("1 GiB, last line 2 MiB");
  DeleteFileW(velmo::widen(errors).c_str());
  return 0;
}
