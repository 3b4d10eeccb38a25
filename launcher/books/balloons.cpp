#include "books/balloons.h"

#include <deque>
#include <mutex>

#include "base/log.h"
#include "platform/platform.h"

namespace velmo {

namespace {

std::mutex balloonsMu;
std::deque<Balloon> waiting;
bool withShell = false;  // one was handed and the shell has not answered yet
// The balloon shown last, of any, and what a click on it means when it was ours.
int lastShown = 0;
std::function<void()> lastClicked;

void onClick(int number) {
  std::function<void()> then;
  {
    std::lock_guard lock(balloonsMu);
    // Another part's balloon came after ours: the click is not for ours.
    if (number == lastShown) then = lastClicked;
  }
  if (then) {
    then();
  } else {
    sys().trayOpenMenu();
  }
}

void handNext();

void answered(const Balloon& b, int number) {
  if (number != 0) {
    {
      std::lock_guard lock(balloonsMu);
      lastShown = number;
      lastClicked = b.clicked;
    }
    if (b.shown) b.shown();
  } else {
    logf("balloon not shown: %s", b.title);
    if (b.dropped) b.dropped();
  }
  handNext();
}

void handNext() {
  Balloon next;
  {
    std::lock_guard lock(balloonsMu);
    if (waiting.empty()) {
      withShell = false;
      return;
    }
    next = std::move(waiting.front());
    waiting.pop_front();
  }
  const std::string title = next.title, text = next.text;
  const bool warning = next.warning;
  sys().trayNotifyThen(title, text, warning,
                       [b = std::move(next)](int number) { answered(b, number); });
}

}  // namespace

void answerBalloonClicks() {
  sys().trayWhenBalloonClicked(onClick);
}

bool queueBalloon(Balloon balloon) {
  sys().trayWhenBalloonClicked(onClick);
  {
    std::lock_guard lock(balloonsMu);
    if (waiting.size() >= kBalloonsWaiting) {
      logf("balloon dropped, too many waiting: %s", balloon.title);
      return false;
    }
    waiting.push_back(std::move(balloon));
    if (withShell) return true;
    withShell = true;
  }
  handNext();
  return true;
}

}  // namespace velmo
