// Named events and mutexes, and waits on them.

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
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

int WindowsPlatform::waitAny(const std::vector<Handle>& handles) {
  if (handles.empty() || handles.size() > MAXIMUM_WAIT_OBJECTS) return -1;
  HANDLE list[MAXIMUM_WAIT_OBJECTS];
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // Checked here, not left to the system: a 0 would otherwise be waited on
    // as whatever the system makes of it.
    if (handles[i] == 0) return -1;
    list[i] = native(handles[i]);
  }
  DWORD n = DWORD(handles.size());
  DWORD result = WaitForMultipleObjects(n, list, FALSE, INFINITE);
  if (result < WAIT_OBJECT_0 + n) return int(result - WAIT_OBJECT_0);
  // An abandoned mutex is owned by the caller now, as after a normal wait.
  if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + n) {
    return int(result - WAIT_ABANDONED_0);
  }
  return -1;
}

}  // namespace velmo
