#pragma once
// Hands menu clicks to whoever listens for them. A click reaches a listener
// only if one listens for that item at that moment; otherwise it is dropped.
// Taking never blocks, so the window thread can call it.

#include <functional>
#include <list>
#include <mutex>
#include <vector>

namespace velmo {

class ClickHub {
 public:
  using Then = std::function<void(int)>;
  // Listens for the next click on one of the items.
  void listen(std::vector<int> items, Then then);
  // The listener that takes this click, no longer listening; empty when none does.
  Then take(int item);

 private:
  struct Listener {
    std::vector<int> items;
    Then then;
  };
  std::mutex mu_;
  std::list<Listener> listeners_;
};

}  // namespace velmo
