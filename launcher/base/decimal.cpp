/*
 * Turns a string of decimal digits into a 64-bit number, refusing anything else.
 */
#include "base/decimal.h"

namespace velmo {

std::optional<std::uint64_t> decimalNumber(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap around unnoticed.
    if (value > (~std::uint64_t(0) - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace velmo
