#pragma once
// Move-only owners of Windows handles: one template, one kind per invalid value
// and close function. File handles are invalid at INVALID_HANDLE_VALUE, most
// other kernel handles at NULL; a process holder must not treat -1 as invalid,
// since that is the current-process pseudo-handle.

#include <windows.h>

#include "platform/platform.h"

namespace velmo {

template <typename Kind>
class Owned {
 public:
  using Type = typename Kind::Type;

  Owned() = default;
  explicit Owned(Type value) : value_(value) {}
  Owned(Owned&& other) noexcept : value_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  Type get() const { return value_; }
  explicit operator bool() const { return value_ != Kind::invalid(); }

  Type release() {
    Type value = value_;
    value_ = Kind::invalid();
    return value;
  }

  // Keeps GetLastError across the close, so a failing call can be reported
  // after its handles are gone.
  void reset(Type value = Kind::invalid()) {
    if (value_ != Kind::invalid()) {
      DWORD error = GetLastError();
      Kind::close(value_);
      SetLastError(error);
    }
    value_ = value;
  }

  // For out-parameters: closes what is held, then lends the slot.
  Type* put() {
    reset();
    return &value_;
  }

 private:
  Type value_ = Kind::invalid();
};

// A kind of handle that is invalid at NULL and closed by Close, for the
// handles of the crypto, certificate and HTTP libraries.
template <typename T, auto Close>
struct NullOr {
  using Type = T;
  static Type invalid() { return nullptr; }
  static void close(Type h) { Close(h); }
};

struct NullIsInvalid {
  using Type = HANDLE;
  static Type invalid() { return nullptr; }
  static void close(Type h) { CloseHandle(h); }
};

struct MinusOneIsInvalid {
  using Type = HANDLE;
  static Type invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Type h) { CloseHandle(h); }
};

struct RegistryKey {
  using Type = HKEY;
  static Type invalid() { return nullptr; }
  static void close(Type h) { RegCloseKey(h); }
};

using OwnedHandle = Owned<NullIsInvalid>;    // events, mutexes, processes, threads, jobs
using OwnedFile = Owned<MinusOneIsInvalid>;  // what CreateFileW returns
using OwnedKey = Owned<RegistryKey>;

inline HANDLE native(Handle h) {
  return reinterpret_cast<HANDLE>(h);
}
inline Handle opaque(HANDLE h) {
  return reinterpret_cast<Handle>(h);
}

}  // namespace velmo
