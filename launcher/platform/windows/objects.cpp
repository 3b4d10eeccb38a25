// Named events and mutexes, and waits on them.

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// An empty name means an anonymous object.
const wchar_t* orNull(const std::wstring& name) {
  return name.empty() ? nullptr : name.c_str();
}

}  // namespace

Handle WindowsPlatform::createEvent(const std::string& name) {
  std::wstring wide = widen(name);
  // Auto-reset: one setEvent wakes exactly one wait. A taken name opens the
  // existing event, which is how a second launcher signals the first.
  return opaque(CreateEventW(nullptr, FALSE, FALSE, orNull(wide)));
}

void WindowsPlatform::setEvent(Handle event) {
  SetEvent(native(event));
}

MutexResult WindowsPlatform::createMutex(const std::string& name) {
  std::wstring wide = widen(name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, orNull(wide));
  // Read at once: any later call may overwrite the last error.
  bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  return {opaque(mutex), mutex != nullptr && exists};
}

Handle WindowsPlatform::createTimer(std::int64_t dueMs, std::int64_t periodMs) {
  // A synchronization timer: each signal wakes one wait, as an auto-reset event does.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer == nullptr) return 0;
  LARGE_INTEGER due{};
  due.QuadPart = -(dueMs < 0 ? 0 : dueMs) * 10'000;  // negative: relative, in 100 ns
  const LONG period = periodMs <= 0 ? 0 : periodMs > MAXLONG ? MAXLONG : LONG(periodMs);
  // No resume: the timer must never wake a sleeping computer for the launcher.
  if (!SetWaitableTimer(timer, &due, period, nullptr, nullptr, FALSE)) {
    CloseHandle(timer);
    return 0;
  }
  return opaque(timer);
}

void WindowsPlatform::closeHandle(Handle handle) {
  if (handle != 0) CloseHandle(native(handle));
}

void WindowsPlatform::whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) {
  waits_->add(std::move(handles), std::move(then));
}

}  // namespace velmo
