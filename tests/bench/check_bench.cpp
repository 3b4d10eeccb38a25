// Prints how long SQLite's check of a database file takes through the seam,
// the full check and the quick one. A benchmark, not a test.
//
// usage: check_bench <database file>

#include <windows.h>

#include <cstdio>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_bench <database file>\n");
    return 2;
  }
  velmo::WindowsPlatform win;
  const std::string path = velmo::narrow(argv[1], wcslen(argv[1]));
  for (bool quick : {false, true}) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    velmo::DatabaseCheck c = win.checkDatabase(path, quick);
    QueryPerformanceCounter(&b);
    std::printf("%s %d %.0f\n", quick ? "quick_check" : "integrity_check", int(c.state),
                double(b.QuadPart - a.QuadPart) * 1000.0 / double(f.QuadPart));
  }
  return 0;
}
