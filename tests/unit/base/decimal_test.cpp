// Whole numbers in the record files: read strictly, never wrapped.

#include "base/decimal.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(DecimalNumber, OnlyDigitsThatFitSixtyFourBitsAreANumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // one past: wraps unless refused
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decimalNumber(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace velmo
