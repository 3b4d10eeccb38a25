#include "platform/windows/waits.h"

#include <system_error>
#include <thread>

#include "platform/windows/handle.h"

namespace velmo {

namespace {

// MsgWaitForMultipleObjectsEx takes one fewer than a plain wait, and the loop
// keeps nothing of its own in the list.
constexpr std::size_t kLoopCapacity = MAXIMUM_WAIT_OBJECTS - 1;
constexpr UINT kWakeMsg = WM_APP + 40;  // a thread message: the list changed

bool waitable(const std::vector<Handle>& handles) {
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) return false;
  for (Handle h : handles) {
    // Checked here, not left to the system: a 0 would otherwise be waited on
    // as whatever the system makes of it.
    if (h == 0) return false;
  }
  return true;
}

// Which handle a wait of n returned for, an abandoned mutex included (it is
// then owned by the caller, as after a normal wait); -1 for anything else.
int signalledIndex(DWORD result, DWORD n) {
  if (result < WAIT_OBJECT_0 + n) return int(result - WAIT_OBJECT_0);
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + n) {
    return int(result - WAIT_ABANDONED_0);
  }
  return -1;
}

void runThen(WaitSet::Then then, int index) {
  startThread([then = std::move(then), index] { then(index); });
}

}  // namespace

bool startThread(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

int waitForAny(const std::vector<Handle>& handles) {
  if (!waitable(handles)) return -1;
  HANDLE list[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < handles.size(); ++i) list[i] = native(handles[i]);
  DWORD n = DWORD(handles.size());
  return signalledIndex(WaitForMultipleObjects(n, list, FALSE, INFINITE), n);
}

WaitSet::WaitSet() = default;

WaitSet::~WaitSet() {
  endModal();
  if (modalWake_ != nullptr) CloseHandle(modalWake_);
}

void WaitSet::add(std::vector<Handle> handles, Then then, bool quick) {
  if (!waitable(handles)) {
    runThen(std::move(then), -1);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (loopThread_ != 0 && listed_ + handles.size() <= kLoopCapacity) {
      listed_ += handles.size();
      entries_.push_back({nextId_++, std::move(handles), std::move(then), quick});
      // Wakes whichever serves the list to wait on it anew. A modal loop would
      // drop the thread message; the loop rebuilds its list on the way out.
      if (modal_) {
        SetEvent(modalWake_);
      } else {
        PostThreadMessageW(loopThread_, kWakeMsg, 0, 0);
      }
      return;
    }
  }
  startThread(
      [handles = std::move(handles), then = std::move(then)] { then(waitForAny(handles)); });
}

void WaitSet::release() {
  endModal();
  handOff();
}

void WaitSet::handOff() {
  std::vector<Entry> open;
  {
    std::lock_guard lock(mu_);
    loopThread_ = 0;
    open.swap(entries_);
    listed_ = 0;
  }
  for (Entry& e : open) add(std::move(e.handles), std::move(e.then), e.quick);
}

void WaitSet::beginModal() {
  {
    std::lock_guard lock(mu_);
    if (loopThread_ == 0 || modal_) return;
    // Made at the first menu, not at start: an idle launcher holds no more.
    if (modalWake_ == nullptr) modalWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    modal_ = modalWake_ != nullptr;
  }
  if (modalThread_.joinable()) modalThread_.join();
  if (modalWake_ == nullptr) {
    handOff();  // nothing to wake a thread of ours with: one thread each
    return;
  }
  try {
    modalThread_ = std::thread([this] { serveModal(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mu_);
      modal_ = false;
    }
    handOff();  // no thread to serve them all: one each, as after the loop
  }
}

void WaitSet::endModal() {
  {
    std::lock_guard lock(mu_);
    modal_ = false;
  }
  if (modalWake_ != nullptr) SetEvent(modalWake_);
  if (modalThread_.joinable()) modalThread_.join();
}

void WaitSet::listEntries(Listing& out) {
  for (const Entry& e : entries_) {
    for (std::size_t i = 0; i < e.handles.size(); ++i) {
      out.handles.push_back(native(e.handles[i]));
      out.owners.emplace_back(e.id, int(i));
    }
  }
}

void WaitSet::firedAt(const Listing& listing, int at) {
  fired(listing.owners[at].first, listing.owners[at].second);
}

void WaitSet::serveModal() {
  // The wake event first, and at most kLoopCapacity others: one system wait.
  Listing listing;
  for (;;) {
    listing.handles.assign(1, modalWake_);
    listing.owners.assign(1, {0, -1});
    {
      std::lock_guard lock(mu_);
      if (!modal_) return;
      listEntries(listing);
    }
    const DWORD n = DWORD(listing.handles.size());
    const int at =
        signalledIndex(WaitForMultipleObjects(n, listing.handles.data(), FALSE, INFINITE), n);
    if (at == 0) continue;  // the list changed, or the modal loop ended
    if (at < 0) {
      handOff();  // a listed object went bad: as in the loop, a thread each
      return;
    }
    firedAt(listing, at);
  }
}

void WaitSet::fired(std::uint64_t id, int index) {
  Then then;
  bool quick = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id != id) continue;
      listed_ -= it->handles.size();
      then = std::move(it->then);
      quick = it->quick;
      entries_.erase(it);
      break;
    }
  }
  if (!then) return;
  if (quick) {
    then(index);
  } else {
    runThen(std::move(then), index);
  }
}

void WaitSet::serve() {
  {
    std::lock_guard lock(mu_);
    loopThread_ = GetCurrentThreadId();
  }
  Listing listing;
  for (;;) {
    listing.handles.clear();
    listing.owners.clear();
    {
      std::lock_guard lock(mu_);
      listEntries(listing);
    }
    const DWORD n = DWORD(listing.handles.size());
    // MWMO_INPUTAVAILABLE: messages already looked at but not removed wake it too.
    DWORD r = MsgWaitForMultipleObjectsEx(n, listing.handles.data(), INFINITE, QS_ALLINPUT,
                                          MWMO_INPUTAVAILABLE);
    const int at = signalledIndex(r, n);
    if (r == WAIT_OBJECT_0 + n) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          release();
          return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    } else if (at >= 0) {
      firedAt(listing, at);
    } else if (n > 0) {
      // A listed object went bad (closed under the wait, say). Threads take
      // every wait, where only the bad one fails; the loop serves messages on.
      release();
    } else {
      MSG msg;  // not even a wait for messages alone: the plain loop then
      if (GetMessageW(&msg, nullptr, 0, 0) <= 0) return;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

}  // namespace velmo
