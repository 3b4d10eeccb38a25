#pragma once
// What every part of the test double shares: one lock over all of its
// fields, the ordered record of what the launcher did to other programs and
// the user, and the handles it hands out.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace velmo::testing {

class FakeCore : public virtual Platform {
 public:
  static constexpr const char* kInUse =
      "The process cannot access the file because it is being used by another process.";
  // Everything in every part is guarded by mu; tests read it after syncing with waitUntil.
  std::recursive_mutex mu;

  // What the launcher did to other programs and the user, in order: "start
  // <program>", "open <target>", "terminate job", "terminate process", "box", "ask".
  std::vector<std::string> calls;

  bool waitUntil(const std::function<bool()>& done, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard l(mu);
    return done();
  }

 protected:
  ~FakeCore() override = default;
  // Woken whenever a process ends, an event is set or the tray loop ends.
  std::condition_variable_any cv;
  // Answers every wait whose handles may have been signalled (the objects' part).
  virtual void dispatch() = 0;
  Handle newHandle() {
    std::lock_guard l(mu);
    return nextHandle++;
  }

 private:
  Handle nextHandle = 100;
};

}  // namespace velmo::testing
