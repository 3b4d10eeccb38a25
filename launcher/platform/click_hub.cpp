/*
 * Keeps one-shot listeners in the order they came. take removes the first that wants the item and
 * returns its callback, which runs outside the lock.
 */
#include "platform/click_hub.h"

#include <algorithm>

namespace velmo {

void ClickHub::listen(std::vector<int> items, Then then) {
  std::lock_guard lock(mu_);
  listeners_.push_back({std::move(items), std::move(then)});
}

ClickHub::Then ClickHub::take(int item) {
  std::lock_guard lock(mu_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (std::find(it->items.begin(), it->items.end(), item) == it->items.end()) continue;
    Then then = std::move(it->then);
    listeners_.erase(it);
    return then;
  }
  return {};
}

}  // namespace velmo
