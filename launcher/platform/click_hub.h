#pragma once
// Hands menu clicks to tasks that wait for them. A click reaches a task only if
// one waits for that item at that moment; otherwise it is dropped. Delivering
// never blocks, so the window thread can call it.

#include <condition_variable>
#include <list>
#include <mutex>
#include <vector>

namespace velmo {

class ClickHub {
 public:
  // Blocks until one of the items is clicked; returns that item.
  int wait(const std::vector<int>& items);
  // True when a waiting task took the click.
  bool deliver(int item);

 private:
  struct Waiter {
    const std::vector<int>* items;
    int clicked = -1;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Waiter*> waiters_;
};

}  // namespace velmo
