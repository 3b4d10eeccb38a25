// Named mutexes and events, and waits on them without a tray loop (each wait
// then has a thread of its own; tray_test.cpp has them inside the loop).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>

#include "platform/windows/handle.h"
#include "platform/windows/windows_platform.h"
#include "test_support.h"

namespace {

using velmo::wintest::Answer;

// Names unique to this run, so that parallel runs do not meet.
std::string uniqueName(const std::string& what) {
  return "Local\\VelmoBooksTest-" + what + "-" + std::to_string(GetCurrentProcessId());
}

TEST(Objects, MutexReportsAnExistingName) {
  velmo::WindowsPlatform win;
  std::string name = uniqueName("mutex");
  velmo::NamedObject first = win.createMutex(name);
  velmo::NamedObject second = win.createMutex(name);
  ASSERT_NE(first.handle, 0u);
  EXPECT_FALSE(first.alreadyExists);
  EXPECT_NE(second.handle, 0u);
  EXPECT_TRUE(second.alreadyExists);
  win.closeHandle(first.handle);
  win.closeHandle(second.handle);

  // Gone with its last handle: the name is free again.
  velmo::NamedObject third = win.createMutex(name);
  EXPECT_NE(third.handle, 0u);
  EXPECT_FALSE(third.alreadyExists);
  win.closeHandle(third.handle);
}

TEST(Objects, EventsOfOneNameAreShared) {
  velmo::WindowsPlatform win;
  std::string name = uniqueName("event");
  velmo::Handle waiter = win.createEvent(name).handle;
  velmo::Handle setter = win.createEvent(name).handle;
  ASSERT_NE(waiter, 0u);
  ASSERT_NE(setter, 0u);
  EXPECT_NE(waiter, setter);
  Answer answer;
  win.whenSignalled({waiter}, answer.then());
  win.setEvent(setter);
  EXPECT_EQ(answer.wait(), 0);
  EXPECT_NE(answer.thread, GetCurrentThreadId());
  // Auto-reset: the wait took the signal.
  EXPECT_EQ(WaitForSingleObject(velmo::native(waiter), 0), DWORD(WAIT_TIMEOUT));
  win.closeHandle(waiter);
  win.closeHandle(setter);
}

TEST(Objects, WaitGivesTheLowestSignalledIndexAndTakesOnlyThatSignal) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("a")).handle;
  velmo::Handle b = win.createEvent(uniqueName("b")).handle;
  velmo::Handle c = win.createEvent(uniqueName("c")).handle;
  win.setEvent(c);
  win.setEvent(b);
  Answer first, second;
  win.whenSignalled({a, b, c}, first.then());
  EXPECT_EQ(first.wait(), 1);
  win.whenSignalled({a, b, c}, second.then());
  EXPECT_EQ(second.wait(), 2);  // b was taken, c is still set
  for (velmo::Handle h : {a, b, c}) win.closeHandle(h);
}

TEST(Objects, TakeSignalTakesAnAutoResetSignalWithoutWaiting) {
  velmo::WindowsPlatform win;
  velmo::Handle e = win.createEvent(uniqueName("take")).handle;
  EXPECT_FALSE(win.takeSignal(e));
  win.setEvent(e);
  EXPECT_TRUE(win.takeSignal(e));
  EXPECT_FALSE(win.takeSignal(e)) << "taken, as a wait takes it";
  win.setEvent(e);
  Answer waited;
  win.whenSignalled({e}, waited.then());
  EXPECT_EQ(waited.wait(), 0);
  EXPECT_FALSE(win.takeSignal(e)) << "the wait took it";
  EXPECT_FALSE(win.takeSignal(0));
  win.closeHandle(e);
}

TEST(Objects, WaitFailsOnANullHandleOrNone) {
  velmo::WindowsPlatform win;
  velmo::Handle a = win.createEvent(uniqueName("null")).handle;
  win.setEvent(a);
  Answer withNull, none;
  win.whenSignalled({a, 0}, withNull.then());
  win.whenSignalled({}, none.then());
  EXPECT_EQ(withNull.wait(), -1);
  EXPECT_EQ(none.wait(), -1);
  EXPECT_EQ(WaitForSingleObject(velmo::native(a), 0), WAIT_OBJECT_0) << "the signal stays";
  win.closeHandle(a);
  win.closeHandle(0);  // ignored
}

// Another account of this computer, made up: Wine lets a program name any
// owner in a security descriptor, as a program of that account would.
constexpr wchar_t kOtherAccount[] = L"S-1-5-21-1-2-3-1001";

// Makes an object under `name` as another account would: owned by that
// account, with the given DACL (SDDL), so that the launcher finds it first.
template <typename Make>
HANDLE squat(const std::wstring& dacl, Make make) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring sddl = std::wstring(L"O:") + kOtherAccount + L"D:" + dacl;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = make(&sa);
  LocalFree(sd);
  return h;
}

TEST(Objects, ObjectsOfAnotherAccountAreNeverHandedOut) {
  velmo::WindowsPlatform win;
  struct Case {
    const char* name;
    std::wstring dacl;  // what the other account lets others do with it
    bool semaphore;     // another kind of object under the name
  };
  const Case cases[] = {
      {"open to everyone", L"(A;;GA;;;WD)", false},
      {"closed to us", std::wstring(L"(A;;GA;;;") + kOtherAccount + L")", false},
      {"a semaphore", L"(A;;GA;;;WD)", true},
  };
  for (const Case& c : cases) {
    const std::string name = uniqueName(std::string("squat-") + c.name);
    const std::wstring wide = velmo::widen(name);
    HANDLE event = squat(c.dacl, [&](SECURITY_ATTRIBUTES* sa) {
      return c.semaphore ? CreateSemaphoreW(sa, 0, 1, wide.c_str())
                         : CreateEventW(sa, FALSE, FALSE, wide.c_str());
    });
    ASSERT_NE(event, nullptr) << c.name;
    velmo::NamedObject found = win.createEvent(name);
    EXPECT_TRUE(found.foreign) << c.name;
    EXPECT_EQ(found.handle, 0u) << c.name;
    CloseHandle(event);

    const std::string mutexName = name + "-mutex";
    const std::wstring wideMutex = velmo::widen(mutexName);
    HANDLE mutex = squat(c.dacl, [&](SECURITY_ATTRIBUTES* sa) {
      return c.semaphore ? CreateSemaphoreW(sa, 0, 1, wideMutex.c_str())
                         : CreateMutexW(sa, FALSE, wideMutex.c_str());
    });
    ASSERT_NE(mutex, nullptr) << c.name;
    for (velmo::NamedObject m : {win.createMutex(mutexName), win.openMutex(mutexName)}) {
      EXPECT_TRUE(m.foreign) << c.name;
      EXPECT_TRUE(m.alreadyExists) << c.name;
      EXPECT_EQ(m.handle, 0u) << c.name;
    }
    CloseHandle(mutex);
  }
}

TEST(Objects, OwnObjectsAreTheUsersAloneAndSharedByItsProcesses) {
  velmo::WindowsPlatform win;
  const std::string name = uniqueName("own");
  velmo::NamedObject made = win.createEvent(name);
  ASSERT_NE(made.handle, 0u);
  EXPECT_FALSE(made.alreadyExists);
  EXPECT_FALSE(made.foreign);

  // Owned by the user, and a DACL of one entry: the user, every right.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(velmo::native(made.handle), SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &dacl, nullptr, &sd),
            DWORD(ERROR_SUCCESS));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  unsigned char user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(EqualSid(owner, me));
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  ACCESS_ALLOWED_ACE* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, reinterpret_cast<void**>(&ace)));
  EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), me));
  LocalFree(sd);

  // The user's next process opens it and signals through it.
  velmo::NamedObject again = win.createEvent(name);
  EXPECT_TRUE(again.alreadyExists);
  EXPECT_FALSE(again.foreign);
  ASSERT_NE(again.handle, 0u);
  win.setEvent(again.handle);
  EXPECT_EQ(WaitForSingleObject(velmo::native(made.handle), 0), WAIT_OBJECT_0);

  // A mutex: none yet, then the user's own, found as it stands.
  const std::string mutexName = uniqueName("own-mutex");
  EXPECT_EQ(win.openMutex(mutexName).handle, 0u);
  EXPECT_FALSE(win.openMutex(mutexName).foreign);
  velmo::NamedObject mutex = win.createMutex(mutexName);
  velmo::NamedObject opened = win.openMutex(mutexName);
  EXPECT_NE(opened.handle, 0u);
  EXPECT_TRUE(opened.alreadyExists);
  EXPECT_FALSE(opened.foreign);
  for (velmo::Handle h : {made.handle, again.handle, mutex.handle, opened.handle}) {
    win.closeHandle(h);
  }
}

// The current user's SID as text, for a security descriptor of the user's own.
std::wstring userSid() {
  HANDLE token = nullptr;
  unsigned char user[256];
  DWORD size = 0;
  std::wstring text;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenUser, user, sizeof user, &size)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  if (token != nullptr) CloseHandle(token);
  return text;
}

// The label an object carries, read straight from the system: -1 when it
// cannot be read, 0x10000 when there is none.
long labelLevel(HANDLE object) {
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                      nullptr, &sacl, &sd) != ERROR_SUCCESS) {
    return -1;
  }
  long level = 0x10000;
  ACE_HEADER* ace = nullptr;
  if (sacl != nullptr && sacl->AceCount > 0 && GetAce(sacl, 0, reinterpret_cast<void**>(&ace)) &&
      ace->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
    PSID sid = &reinterpret_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace)->SidStart;
    level = long(*GetSidSubAuthority(sid, DWORD(*GetSidSubAuthorityCount(sid) - 1)));
  }
  LocalFree(sd);
  return level;
}

// Which integrity labels the seam reads, and that the launcher's objects carry
// its own level. Wine runs every program at high (0x3000) and enforces no
// label, but keeps and gives back the labels that programs set.
TEST(Objects, LabelsAreReadAsTheyStandAndOwnObjectsCarryTheOwnLevel) {
  velmo::WindowsPlatform win;
  const std::optional<std::uint32_t> own = win.integrityLevel();
  ASSERT_TRUE(own.has_value());
  std::printf("integrity level of this process: 0x%x%s\n", unsigned(*own),
              velmo::wintest::underWine() ? " (under Wine)" : "");
  if (!velmo::wintest::underWine()) {
    EXPECT_GE(*own, velmo::kIntegrityMedium) << "the tests run as a plain user or elevated";
  }

  const std::string name = uniqueName("label-own");
  velmo::NamedObject made = win.createEvent(name);
  ASSERT_NE(made.handle, 0u);
  EXPECT_FALSE(made.alreadyExists);
  EXPECT_EQ(labelLevel(velmo::native(made.handle)), long(*own)) << "made with its own level";
  velmo::NamedObject again = win.createEvent(name);
  EXPECT_TRUE(again.alreadyExists);
  EXPECT_TRUE(again.label.read);
  EXPECT_EQ(again.label.level, own);
  const std::string mutexName = uniqueName("label-own-mutex");
  velmo::NamedObject mutex = win.createMutex(mutexName);
  EXPECT_EQ(labelLevel(velmo::native(mutex.handle)), long(*own));
  velmo::NamedObject found = win.openMutex(mutexName);
  EXPECT_TRUE(found.label.read);
  EXPECT_EQ(found.label.level, own);

  // The same user's objects, made first: with a low label, as a sandboxed
  // program of the user makes them, and with none. The seam hands them out
  // with what they carry; the logic refuses what is below its own level.
  struct Case {
    const char* name;
    const wchar_t* label;  // SDDL
    std::optional<std::uint32_t> level;
  };
  const Case cases[] = {
      {"low", L"S:(ML;;NW;;;LW)", velmo::kIntegrityLow},
      {"none", L"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::wstring sddl = L"O:" + userSid() + L"D:(A;;GA;;;WD)" + c.label;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const std::string eventName = uniqueName(std::string("label-") + c.name);
    const std::string mutexName2 = eventName + "-mutex";
    HANDLE event = CreateEventW(&sa, FALSE, FALSE, velmo::widen(eventName).c_str());
    HANDLE firstMutex = CreateMutexW(&sa, FALSE, velmo::widen(mutexName2).c_str());
    LocalFree(sd);
    ASSERT_NE(event, nullptr) << c.name;
    ASSERT_NE(firstMutex, nullptr) << c.name;
    for (velmo::NamedObject o :
         {win.createEvent(eventName), win.createMutex(mutexName2), win.openMutex(mutexName2)}) {
      EXPECT_NE(o.handle, 0u) << c.name;
      EXPECT_TRUE(o.alreadyExists) << c.name;
      EXPECT_FALSE(o.foreign) << c.name << ": the user's own";
      EXPECT_TRUE(o.label.read) << c.name;
      EXPECT_EQ(o.label.level, c.level) << c.name;
      win.closeHandle(o.handle);
    }
    CloseHandle(event);
    CloseHandle(firstMutex);
  }
  for (velmo::Handle h : {made.handle, again.handle, mutex.handle, found.handle}) {
    win.closeHandle(h);
  }
}

TEST(Objects, TimersSignalWhenDueAndThenEveryPeriod) {
  velmo::WindowsPlatform win;
  velmo::Handle periodic = win.createTimer(50, 100);
  velmo::Handle once = win.createTimer(20, 0);
  ASSERT_NE(periodic, 0u);
  ASSERT_NE(once, 0u);
  const ULONGLONG start = GetTickCount64();
  for (int round = 0; round < 3; ++round) {
    Answer answer;
    win.whenSignalled({periodic}, answer.then());
    EXPECT_EQ(answer.wait(), 0) << round;
  }
  // Three signals: the first after 50 ms, then one per 100 ms (the tick
  // count moves in steps of a few ms, and a timer may fire a step early).
  EXPECT_GE(GetTickCount64() - start, 200u);
  Answer first, again;
  win.whenSignalled({once}, first.then());
  EXPECT_EQ(first.wait(), 0);
  // A wait takes the signal, and a timer without a period signals no more.
  EXPECT_EQ(WaitForSingleObject(velmo::native(once), 300), DWORD(WAIT_TIMEOUT));
  win.closeHandle(periodic);
  win.closeHandle(once);
}

TEST(Objects, ATimerSetAnewKeepsItsWaitAndSignalsOnceAtItsNewTime) {
  velmo::WindowsPlatform win;
  velmo::Handle timer = win.createTimer(60'000, 60'000);
  ASSERT_NE(timer, 0u);
  Answer answer;
  win.whenSignalled({timer}, answer.then());  // waits for a minute, the period dropped below
  const ULONGLONG start = GetTickCount64();
  ASSERT_TRUE(win.setTimer(timer, 50));
  EXPECT_EQ(answer.wait(), 0);
  const ULONGLONG took = GetTickCount64() - start;
  EXPECT_GE(took + 16, 50u);  // a timer may fire a tick early
  EXPECT_EQ(WaitForSingleObject(velmo::native(timer), 300), DWORD(WAIT_TIMEOUT))
      << "set anew, it signals once";
  win.closeHandle(timer);
}

}  // namespace
