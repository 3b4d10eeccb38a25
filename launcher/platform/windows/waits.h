#pragma once
// Waits on kernel objects without a thread per wait. While the tray loop runs,
// its thread waits on every listed object together with its messages; before
// and after that, and beyond what one wait can hold, a wait gets a thread of
// its own. Either way the continuation runs in a task of its own, so a slow
// one never holds up the window.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velmo {

// Starts a detached thread; without one to be had the task is dropped (and
// false given), since running it on the caller (often the window thread)
// could block it for good.
bool startThread(std::function<void()> task);

// Blocks until one of the handles is signalled: the lowest such index, or -1
// when the wait fails (a 0 among them, none at all, or too many).
int waitForAny(const std::vector<Handle>& handles);

class WaitSet {
 public:
  using Then = std::function<void(int)>;

  WaitSet();
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // A `quick` continuation runs on the thread that served the wait (the
  // window thread, say), not in a task of its own: for a few calls that must
  // never be lost for want of a thread, and that never block.
  void add(std::vector<Handle> handles, Then then, bool quick = false);
  // The calling thread's message loop, serving the waits beside the messages,
  // until WM_QUIT.
  void serve();
  // No loop serves the waits any more: each one still open, and each one to
  // come, gets a thread of its own. For a window thread about to be busy.
  void release();

  // A modal loop on the loop's thread (an open menu) runs messages but no
  // waits: for its length one thread of ours serves them all, and the loop
  // takes them back when it ends.
  void beginModal();
  void endModal();

 private:
  struct Entry {
    std::uint64_t id;
    std::vector<Handle> handles;
    Then then;
    bool quick = false;
  };
  // The handles to wait on, and which entry and index each one is.
  struct Listing {
    std::vector<HANDLE> handles;
    std::vector<std::pair<std::uint64_t, int>> owners;
  };
  void listEntries(Listing& out);  // appends every entry's handles; mu_ held
  void fired(std::uint64_t id, int index);
  void firedAt(const Listing& listing, int at);
  // Each open wait moves to a thread of its own; the modal thread is not stopped.
  void handOff();
  void serveModal();

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t listed_ = 0;  // handles in entries_
  std::uint64_t nextId_ = 1;
  DWORD loopThread_ = 0;        // 0: no loop serves the waits
  bool modal_ = false;          // the modal thread serves them meanwhile
  HANDLE modalWake_ = nullptr;  // auto-reset: the list changed, or the modal loop ended
  std::thread modalThread_;
};

}  // namespace velmo
