#pragma once
// The balloons of automatic backups: a short queue from which one at a time
// goes to the shell, so that none replaces another still waiting to be shown,
// and what a click on the balloon shown last means.

#include <cstddef>
#include <functional>
#include <string>

namespace velmo {

struct Balloon {
  std::string title, text;
  bool warning = false;
  std::function<void()> shown;    // once the shell took it
  std::function<void()> dropped;  // when it will never be shown
  std::function<void()> clicked;  // a click while it is the balloon shown last; may be empty
};

// Balloons that wait while one is with the shell.
inline constexpr std::size_t kBalloonsWaiting = 4;

// Queues the balloon; false when the queue is full and it was dropped (its
// `dropped` does not run then).
bool queueBalloon(Balloon balloon);

}  // namespace velmo
