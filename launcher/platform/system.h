#pragma once
// System facts: the running program, its environment, and what the system
// and a program's file say of their versions.

#include <optional>
#include <string>

#include "platform/values.h"

namespace velmo {

// What the system says it is.
struct SystemVersion {
  bool known = false;  // Windows gave its version
  std::uint32_t major = 0, minor = 0, build = 0;
  std::optional<std::string> wine;  // Wine's version, when the program runs there
};

}  // namespace velmo
