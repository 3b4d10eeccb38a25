// Named events and mutexes, timers, and waits on them.

#include <aclapi.h>

#include <vector>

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

// The process token's user, or its integrity label (TOKEN_USER,
// TOKEN_MANDATORY_LABEL); empty when the system does not give it.
std::vector<unsigned char> tokenInformation(TOKEN_INFORMATION_CLASS what) {
  OwnedHandle token;
  DWORD size = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  GetTokenInformation(token.get(), what, nullptr, 0, &size);
  std::vector<unsigned char> out(size);
  if (size == 0 || !GetTokenInformation(token.get(), what, out.data(), size, &size)) return {};
  return out;
}

// The level of an integrity label's SID: its last sub-authority.
std::uint32_t levelOf(PSID label) {
  return *GetSidSubAuthority(label, DWORD(*GetSidSubAuthorityCount(label) - 1));
}

// The current user's account, and a security descriptor that names it the
// owner and grants it alone every right. The owner is set, not left to the
// token's default: an elevated token of an administrator would otherwise make
// the Administrators group the owner, and the same user's other launcher
// would then refuse the object. The label is the process's own level, set
// explicitly too: Windows leaves an object of a medium or higher process
// unlabelled, which reads as medium.
struct UserOnly {
  std::vector<unsigned char> user = tokenInformation(TokenUser);
  std::vector<unsigned char> integrity = tokenInformation(TokenIntegrityLevel);
  std::vector<unsigned char> acl, sacl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  bool ok = false;

  UserOnly() {
    if (user.empty()) return;
    PSID sid = sidOf();
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* list = reinterpret_cast<ACL*>(acl.data());
    ok = InitializeAcl(list, DWORD(acl.size()), ACL_REVISION) &&
         AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) &&
         InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&descriptor, sid, FALSE) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    if (ok && !integrity.empty()) {
      PSID label = labelSid();
      sacl.resize(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + GetLengthSid(label));
      auto* labels = reinterpret_cast<ACL*>(sacl.data());
      // No write up, as Windows labels by default: a lower process may not signal
      // it. Without a label the object is still the user's alone.
      if (InitializeAcl(labels, DWORD(sacl.size()), ACL_REVISION) &&
          AddMandatoryAce(labels, ACL_REVISION, 0, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, label)) {
        SetSecurityDescriptorSacl(&descriptor, TRUE, labels, FALSE);
      }
    }
    attributes.lpSecurityDescriptor = &descriptor;
  }
  PSID sidOf() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
  PSID labelSid() { return reinterpret_cast<TOKEN_MANDATORY_LABEL*>(integrity.data())->Label.Sid; }
};

UserOnly& userOnly() {
  static UserOnly u;  // thread-safe initialisation, once per process
  return u;
}

// Whether the object's owner is the current user; false when that cannot be told.
bool ownedByUser(HANDLE object) {
  UserOnly& u = userOnly();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!u.ok || GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                               nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool mine = owner != nullptr && EqualSid(owner, u.sidOf());
  LocalFree(descriptor);
  return mine;
}

// The object's mandatory label, as it stands.
IntegrityLabel labelOf(HANDLE object) {
  IntegrityLabel result;
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                      nullptr, &sacl, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  result.read = true;
  for (DWORD i = 0; sacl != nullptr && i < sacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(sacl, i, reinterpret_cast<void**>(&ace))) {
      result.read = false;
      break;
    }
    if (ace->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
    auto* label = reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
    result.level = levelOf(reinterpret_cast<PSID>(&label->SidStart));
    break;
  }
  LocalFree(descriptor);
  return result;
}

// What a create or open call gave, with its last error read at once: an
// existing object is handed out only when this user owns it. An object this
// user may not open, or one of another kind under the name, is someone else's.
NamedObject checked(HANDLE object, DWORD error) {
  NamedObject result;
  if (object == nullptr) {
    result.foreign = error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE;
    result.alreadyExists = result.foreign;
    return result;
  }
  result.alreadyExists = error == ERROR_ALREADY_EXISTS;
  if (result.alreadyExists && !ownedByUser(object)) {
    CloseHandle(object);
    result.foreign = true;
    return result;
  }
  if (result.alreadyExists) result.label = labelOf(object);
  result.handle = opaque(object);
  return result;
}

SECURITY_ATTRIBUTES* userOnlyAttributes() {
  UserOnly& u = userOnly();
  return u.ok ? &u.attributes : nullptr;
}

}  // namespace

NamedObject WindowsPlatform::createEvent(const std::string& name) {
  std::wstring wide = widen(name);
  // Auto-reset: one setEvent wakes exactly one wait. A taken name opens the
  // existing event, which is how a second launcher signals the first.
  HANDLE event = CreateEventW(userOnlyAttributes(), FALSE, FALSE, orNull(wide));
  return checked(event, GetLastError());
}

void WindowsPlatform::setEvent(Handle event) {
  SetEvent(native(event));
}

NamedObject WindowsPlatform::createMutex(const std::string& name) {
  std::wstring wide = widen(name);
  HANDLE mutex = CreateMutexW(userOnlyAttributes(), FALSE, orNull(wide));
  return checked(mutex, GetLastError());
}

NamedObject WindowsPlatform::openMutex(const std::string& name) {
  std::wstring wide = widen(name);
  HANDLE mutex = OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, wide.c_str());
  const DWORD error = mutex != nullptr ? ERROR_ALREADY_EXISTS : GetLastError();
  return checked(mutex, error);
}

namespace {

bool armTimer(HANDLE timer, std::int64_t dueMs, std::int64_t periodMs) {
  LARGE_INTEGER due{};
  due.QuadPart = -(dueMs < 0 ? 0 : dueMs) * 10'000;  // negative: relative, in 100 ns
  const LONG period = periodMs <= 0 ? 0 : periodMs > MAXLONG ? MAXLONG : LONG(periodMs);
  // No resume: the timer must never wake a sleeping computer for the launcher.
  return SetWaitableTimer(timer, &due, period, nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace

Handle WindowsPlatform::createTimer(std::int64_t dueMs, std::int64_t periodMs) {
  // A synchronization timer: each signal wakes one wait, as an auto-reset event does.
  HANDLE timer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
  if (timer == nullptr) return 0;
  if (!armTimer(timer, dueMs, periodMs)) {
    CloseHandle(timer);
    return 0;
  }
  return opaque(timer);
}

bool WindowsPlatform::setTimer(Handle timer, std::int64_t dueMs) {
  return armTimer(native(timer), dueMs, 0);
}

std::optional<std::uint32_t> WindowsPlatform::integrityLevel() {
  UserOnly& u = userOnly();
  if (u.integrity.empty()) return std::nullopt;
  return levelOf(u.labelSid());
}

void WindowsPlatform::closeHandle(Handle handle) {
  if (handle != 0) CloseHandle(native(handle));
}

bool WindowsPlatform::takeSignal(Handle event) {
  return event != 0 && WaitForSingleObject(native(event), 0) == WAIT_OBJECT_0;
}

void WindowsPlatform::whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) {
  waits_->add(std::move(handles), std::move(then));
}

}  // namespace velmo
