#pragma once
// The launcher's balloons: a short queue from which one at a time goes to
// the shell, so that none replaces another still waiting to be shown, and
// what a click on the balloon shown last means: its own action, or else the
// menu (also for a balloon that did not come through the queue).

#include <cstddef>
#include <functional>
#include <string>

namespace velmo {

struct Balloon {
  std::string title, text;
  bool warning = false;
  std::function<void()> shown;    // once the shell took it
  std::function<void()> dropped;  // when it will never be shown
  // A click while it is the balloon shown last; when empty the menu opens.
  std::function<void()> clicked;
};

// Balloons that wait while one is with the shell.
inline constexpr std::size_t kBalloonsWaiting = 4;

// Queues the balloon; false when the queue is full and it was dropped (its
// `dropped` does not run then).
bool queueBalloon(Balloon balloon);

// Once the tray is ready: clicks on balloons are answered from then on.
void answerBalloonClicks();

}  // namespace velmo
