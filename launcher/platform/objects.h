#pragma once
// Named events and mutexes, timers, and waits on them.

#include <optional>

#include "platform/values.h"

namespace velmo {

// Integrity levels as Windows numbers them (the RID of the label's SID).
inline constexpr std::uint32_t kIntegrityLow = 0x1000;
inline constexpr std::uint32_t kIntegrityMedium = 0x2000;
inline constexpr std::uint32_t kIntegrityHigh = 0x3000;

// An object's mandatory integrity label, as the system reads it.
struct IntegrityLabel {
  bool read = false;                   // false: the label could not be read
  std::optional<std::uint32_t> level;  // none: the object carries no label
};

// A named event or mutex as this user's launcher processes share it.
struct NamedObject {
  Handle handle = 0;           // 0 when it could not be made or opened, or is foreign
  bool alreadyExists = false;  // another process made it first
  // Another account made it (its owner is not this user), or this user may not
  // open it, or the name is taken by another kind of object. Never handed out.
  bool foreign = false;
  // Of an existing object that is handed out: whether it may be used is the
  // logic's to decide (named_objects), from this and the launcher's own level.
  IntegrityLabel label;
  bool belowLauncher = false;  // set by that decision: refused for its label
};

}  // namespace velmo
