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

void WindowsPlatform::closeHandle(Handle handle) {
  if (handle != 0) CloseHandle(native(handle));
}

void WindowsPlatform::whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) {
  waits_->add(std::move(handles), std::move(then));
}

}  // namespace velmo
