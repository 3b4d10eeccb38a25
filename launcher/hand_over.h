#pragma once
// A start that finds a primary launcher of this user hands over to it: the
// primary shows the program window (or restores the file). When that one is
// ending ("Stop and exit", a quit request), a hand-over would be lost: this
// start then waits for it to end, within a bound, and becomes the primary.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace velmo {

// How long a start waits for a launcher that is ending.
inline constexpr int kEndWaitMs = 30'000;

// `running` is this process's handle of the taken "running" mutex; it is
// closed here. The mutex, made anew by this process, when this one is the
// primary now; nothing when it handed over, or gave up and said so in a box.
std::optional<NamedObject> handOver(const std::string& mode, const std::string& commandLine,
                                    NamedObject running);

}  // namespace velmo
