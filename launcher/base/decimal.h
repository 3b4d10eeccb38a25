#pragma once
// Whole numbers in the launcher's own record files, read strictly.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmo {

// The digits of `text` as a number: nothing for an empty text, any other
// character, or a value past what 64 bits hold.
std::optional<std::uint64_t> decimalNumber(std::string_view text);

}  // namespace velmo
