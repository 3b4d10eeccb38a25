#include "platform/click_hub.h"

#include <algorithm>

namespace velmo {

int ClickHub::wait(const std::vector<int>& items) {
  Waiter self{&items};
  std::unique_lock lock(mu_);
  waiters_.push_back(&self);
  cv_.wait(lock, [&] { return self.clicked != -1; });
  return self.clicked;
}

bool ClickHub::deliver(int item) {
  std::lock_guard lock(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    Waiter* w = *it;
    if (std::find(w->items->begin(), w->items->end(), item) == w->items->end()) continue;
    w->clicked = item;
    waiters_.erase(it);
    cv_.notify_all();
    return true;
  }
  return false;
}

}  // namespace velmo
