#pragma once
// The plain values that every kind of operation of the seam speaks in.

#include <cstdint>
#include <optional>
#include <string>

namespace velmo {

// An error value: empty means success; the text is what logs and boxes show.
using Error = std::optional<std::string>;

// Opaque kernel object handle; 0 means none.
using Handle = std::uintptr_t;

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The system's time: 100-ns units since 1601-01-01 UTC (a file time).
inline constexpr std::uint64_t kFileTimePerSecond = 10'000'000;

}  // namespace velmo
