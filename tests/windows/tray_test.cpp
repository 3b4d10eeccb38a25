// The tray loop under a real window thread: runTray owns the test's thread
// while a helper thread acts as the user, posting the icon's callback message
// and pressing keys in the menu window.

// Winsock first: windows.h would otherwise bring the old winsock.h.
#include "relay_support.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/windows/handle.h"
#include "platform/windows/tray_internal.h"
#include "platform/windows/windows_platform.h"
#include "test_support.h"
#include "tray/app_icon.h"

namespace {

using velmo::wintest::threadCount;

using velmo::wintest::Answer;

using velmo::trayinternal::kIconCallback;
using velmo::trayinternal::kWindowClass;
using velmo::trayinternal::probeTray;

// A top-level window of this process with that class (visible, for menus).
HWND ownWindow(const wchar_t* windowClass, bool mustBeVisible) {
  for (HWND h = FindWindowExW(nullptr, nullptr, windowClass, nullptr); h != nullptr;
       h = FindWindowExW(nullptr, h, windowClass, nullptr)) {
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (pid == GetCurrentProcessId() && (!mustBeVisible || IsWindowVisible(h))) return h;
  }
  return nullptr;
}

// Polls with a generous bound that only guards against hanging.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    Sleep(5);
  }
  return done();
}

// Opens the menu as a left click on the icon does; the menu window, once shown.
HWND openMenu(HWND tray) {
  PostMessageW(tray, kIconCallback, MAKEWPARAM(200, 200), MAKELPARAM(WM_LBUTTONUP, 1));
  HWND menu = nullptr;
  eventually([&] { return (menu = ownWindow(L"#32768", true)) != nullptr; });
  return menu;
}

// Opens the menu as a left click on the icon does, then presses VK_DOWN
// `position` times and Enter (Escape for position 0); true once the window
// thread has handed the choice on.
bool pick(HWND tray, int position) {
  const int closed = probeTray(tray).menusClosed;
  HWND menu = openMenu(tray);
  if (menu == nullptr) return false;
  for (int i = 0; i < position; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 1);
  PostMessageW(menu, WM_KEYDOWN, position == 0 ? VK_ESCAPE : VK_RETURN, 1);
  return eventually([&] { return probeTray(tray).menusClosed == closed + 1; });
}

// The count once the short-lived tasks of what came before have ended: the
// same three times in a row.
int settledThreadCount() {
  int last = threadCount(), same = 0;
  for (int i = 0; i < 100 && same < 3; ++i) {
    Sleep(50);
    const int now = threadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

struct Tray {
  // Left alive on purpose: detached tasks (a waiter of a failed test) may still use it.
  velmo::WindowsPlatform& p = *new velmo::WindowsPlatform;
  int open = -1, backup = -1, autostart = -1;  // menu positions 1, 2 and 3
  std::atomic<int> exits{0};
  std::function<void()> duringExit;  // runs inside onExit, on the window thread
  DWORD windowThread = GetCurrentThreadId();

  // Runs the loop on this thread; `user` runs on another once the menu is
  // built, and trayQuit follows it.
  velmo::Error run(const std::function<void(HWND)>& user) {
    std::promise<void> built;
    std::thread helper([&, ready = built.get_future()] {
      ready.wait();
      user(ownWindow(kWindowClass, false));
      p.trayQuit();
    });
    velmo::Error error = p.runTray(
        [&] {
          open = p.trayAddItem("Open Velmo Books", "Open the program window");
          p.trayAddSeparator();
          backup = p.trayAddItem("Back up now", "Save a copy");
          autostart = p.trayAddCheckItem("Start when Windows starts", "", false);
          built.set_value();
        },
        [&] {
          ++exits;
          if (duringExit) duringExit();
          // A tray call from inside onExit, on the window thread: must not hang.
          p.traySetTooltip("stopping");
        });
    if (error) built.set_value();
    helper.join();
    return error;
  }
};

TEST(Tray, ClickReachesTheListenerInATaskAndUnheardClicksAreDropped) {
  Tray t;
  auto* answer = new Answer;  // a late task may still use it
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(pick(tray, 2));
    EXPECT_EQ(probeTray(tray).clicksDropped, 1);

    t.p.trayWhenClicked({t.open, t.backup}, answer->then());
    ASSERT_TRUE(pick(tray, 1));
    ASSERT_TRUE(answer->arrived());
    // The earlier "Back up now" was not kept for this listener.
    EXPECT_EQ(answer->value, t.open);
    EXPECT_NE(answer->thread, t.windowThread);
    // Heard once: the next click is dropped.
    ASSERT_TRUE(pick(tray, 1));
    EXPECT_EQ(probeTray(tray).clicksDelivered, 1);
    EXPECT_EQ(probeTray(tray).clicksDropped, 2);
  });
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(t.exits, 1);
}

TEST(Tray, CheckMarkFollowsTheItemAndReachesTheMenu) {
  Tray t;
  auto toggled = std::make_shared<std::atomic<bool>>(false);
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    EXPECT_FALSE(t.p.trayChecked(t.autostart));
    // What the menu does with a click on the check item.
    t.p.trayWhenClicked({t.autostart}, [&p = t.p, toggled](int clicked) {
      p.traySetChecked(clicked, !p.trayChecked(clicked));
      *toggled = true;
    });
    // Position 3: the separator is skipped by the keyboard.
    ASSERT_TRUE(pick(tray, 3));
    ASSERT_TRUE(eventually([&] { return toggled->load(); }));
    EXPECT_TRUE(t.p.trayChecked(t.autostart));

    ASSERT_TRUE(pick(tray, 0));
    EXPECT_EQ(probeTray(tray).checkedInMenu, std::vector<int>{t.autostart});
    t.p.traySetChecked(t.autostart, false);
    EXPECT_FALSE(t.p.trayChecked(t.autostart));
    ASSERT_TRUE(pick(tray, 0));
    EXPECT_TRUE(probeTray(tray).checkedInMenu.empty());
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, AGreyedCheckItemKeepsItsMarkAndCannotBeChosen) {
  Tray t;
  auto* answer = new Answer;  // a late task may still use it
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    t.p.traySetChecked(t.autostart, true);
    t.p.traySetItemGreyed(t.autostart, true);
    ASSERT_TRUE(pick(tray, 0));
    EXPECT_EQ(probeTray(tray).menuTitles,
              (std::vector<std::wstring>{L"Open Velmo Books", L"-", L"Back up now",
                                         L"~Start when Windows starts"}));
    EXPECT_EQ(probeTray(tray).checkedInMenu, std::vector<int>{t.autostart});
    t.p.trayWhenClicked({t.autostart}, answer->then());
    ASSERT_TRUE(pick(tray, 3));
    EXPECT_FALSE(answer->arrived(300)) << "a greyed item is never chosen";
    t.p.traySetItemGreyed(t.autostart, false);
    ASSERT_TRUE(pick(tray, 3));
    ASSERT_TRUE(answer->arrived());
    EXPECT_EQ(answer->value, t.autostart);
  });
  EXPECT_FALSE(error) << *error;
}

// Waits listed while the loop runs are served by the window thread itself,
// however many there are, and still served while onExit holds that thread.
TEST(Tray, WaitsInsideTheLoopHoldNoThreadOfTheirOwn) {
  constexpr int kMany = 70;  // more than one system wait can hold
  Tray t;
  std::vector<HANDLE> events;
  for (int i = 0; i < kMany + 1; ++i)
    events.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  auto* answers = new Answer[kMany + 1];  // late tasks may still use them
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    const int before = settledThreadCount();
    for (int i = 0; i < 3; ++i) {
      t.p.whenSignalled({velmo::opaque(events[i]), velmo::opaque(events[kMany])},
                        answers[i].then());
    }
    Sleep(300);                        // a thread per wait would have started by now
    EXPECT_LE(threadCount(), before);  // a thread per wait would add three

    SetEvent(events[1]);
    ASSERT_TRUE(answers[1].arrived());
    EXPECT_EQ(answers[1].value, 0);
    EXPECT_NE(answers[1].thread, t.windowThread) << "continuations run in tasks";
    EXPECT_FALSE(answers[0].arrived(0));

    for (int i = 3; i < kMany; ++i)
      t.p.whenSignalled({velmo::opaque(events[i])}, answers[i].then());
    for (int i = 3; i < kMany; ++i) SetEvent(events[i]);
    for (int i = 3; i < kMany; ++i) EXPECT_TRUE(answers[i].arrived()) << i;
    // The shared second handle answers one of the two still open.
    SetEvent(events[kMany]);
    ASSERT_TRUE(eventually([&] { return answers[0].arrived(0) || answers[2].arrived(0); }));
    EXPECT_FALSE(answers[0].arrived(0) && answers[2].arrived(0));
  });
  EXPECT_FALSE(error) << *error;

  Tray quitting;
  auto* late = new Answer;
  HANDLE lateEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  quitting.duringExit = [&] {
    SetEvent(lateEvent);
    EXPECT_TRUE(late->arrived(10'000)) << "served while onExit holds the window thread";
  };
  error = quitting.run([&](HWND tray) {
    // The ready handler runs before the loop serves anything: only once the
    // window thread has answered a message is the loop known to serve the
    // waits, and the late wait then listed in it, not given a thread.
    ASSERT_TRUE(probeTray(tray).answered);
    quitting.p.whenSignalled({velmo::opaque(lateEvent)}, late->then());
  });
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(late->value, 0);
}

// The menu's modal loop serves no waits of its own: for its length they are
// served elsewhere, and by the loop itself again once it has closed.
TEST(Tray, WaitsAreServedWhileTheMenuIsOpen) {
  Tray t;
  HANDLE events[3];
  for (HANDLE& e : events) e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto* answers = new Answer[3];  // late tasks may still use them
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    t.p.whenSignalled({velmo::opaque(events[0])}, answers[0].then());
    const int idle = settledThreadCount();
    HWND menu = openMenu(tray);
    ASSERT_NE(menu, nullptr);
    SetEvent(events[0]);
    EXPECT_TRUE(answers[0].arrived()) << "a wait listed before the menu opened";
    t.p.whenSignalled({velmo::opaque(events[1])}, answers[1].then());
    SetEvent(events[1]);
    EXPECT_TRUE(answers[1].arrived()) << "a wait listed while the menu is open";
    EXPECT_TRUE(IsWindowVisible(menu)) << "and the menu is still open";

    ASSERT_TRUE(pick(tray, 0));
    // At most as many: a task of what ran before may still end meanwhile.
    int now = 0;
    EXPECT_TRUE(eventually([&] { return (now = threadCount()) <= idle; }))
        << "no thread left behind: " << now << " threads, " << idle << " before the menu";
    t.p.whenSignalled({velmo::opaque(events[2])}, answers[2].then());
    Sleep(300);
    EXPECT_LE(threadCount(), idle) << "the loop serves the waits again";
    SetEvent(events[2]);
    EXPECT_TRUE(answers[2].arrived());
    // The quit that follows comes while the menu is open.
    ASSERT_NE(openMenu(tray), nullptr);
  });
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(t.exits, 1);
}

// The relay's listening socket waits in the loop's own list: it holds no
// thread while idle, and a connection is relayed while a menu is open.
TEST(Tray, TheRelayWaitsInTheLoopAndServesWhileTheMenuIsOpen) {
  Tray t;
  const int port = velmo::wintest::freePort();
  velmo::OwnedSocket server = velmo::wintest::listenOn("127.0.0.1", port);
  ASSERT_TRUE(server);
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    const int idle = settledThreadCount();
    ASSERT_EQ(t.p.relay("::1", "127.0.0.1", port, [] { return true; }, {}).outcome,
              velmo::RelayOutcome::listening);
    Sleep(300);
    EXPECT_LE(threadCount(), idle) << "a thread of its own would have started by now";

    ASSERT_NE(openMenu(tray), nullptr);
    std::thread serve([&] {
      velmo::OwnedSocket c = velmo::wintest::acceptOne(server.get());
      velmo::wintest::sendAll(c.get(), "our page");
    });
    velmo::OwnedSocket client = velmo::wintest::connectTo("::1", port);
    ASSERT_TRUE(client);
    EXPECT_EQ(velmo::wintest::readAll(client.get()), "our page");
    serve.join();
    EXPECT_NE(ownWindow(L"#32768", true), nullptr) << "the menu is still open";
    ASSERT_TRUE(pick(tray, 0));
  });
  EXPECT_FALSE(error) << *error;
}

// Lines that only inform, titles that change, items that come and go, and a
// refresh that runs as the menu opens, before the menu is built.
TEST(Tray, InfoLinesTitlesVisibilityAndTheRefreshReachTheMenu) {
  Tray t;
  auto* answer = new Answer;  // a late task may still use it
  auto refreshes = std::make_shared<std::atomic<int>>(0);
  auto refreshThread = std::make_shared<std::atomic<DWORD>>(0);
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    // Built after the three items of the fixture: Open, -, Back up now, Start when...
    const int info = t.p.trayAddInfoItem("No backup yet");
    const int later = t.p.trayAddItem("Install update 10.87", "");
    t.p.traySetItemVisible(later, false);
    ASSERT_TRUE(pick(tray, 0));
    EXPECT_EQ(probeTray(tray).menuTitles,
              (std::vector<std::wstring>{L"Open Velmo Books", L"-", L"Back up now",
                                         L"Start when Windows starts", L"~No backup yet"}));

    t.p.trayWhenMenuOpens([&p = t.p, info, refreshes, refreshThread] {
      *refreshThread = GetCurrentThreadId();
      p.traySetItemTitle(info, "Last backup: " + std::to_string(++*refreshes));
    });
    t.p.traySetItemVisible(later, true);
    ASSERT_TRUE(pick(tray, 0));
    EXPECT_EQ(*refreshThread, t.windowThread);
    EXPECT_EQ(probeTray(tray).menuTitles,
              (std::vector<std::wstring>{L"Open Velmo Books", L"-", L"Back up now",
                                         L"Start when Windows starts", L"~Last backup: 1",
                                         L"Install update 10.87"}))
        << "the refresh's title shows in the same opening";

    // The keyboard can rest on the greyed line, but Enter there chooses nothing.
    t.p.trayWhenClicked({info, later}, answer->then());
    ASSERT_TRUE(pick(tray, 4));
    EXPECT_FALSE(answer->arrived(300));
    ASSERT_TRUE(pick(tray, 5));
    ASSERT_TRUE(answer->arrived());
    EXPECT_EQ(answer->value, later);
    EXPECT_EQ(*refreshes, 3);  // once for each opening since it was set
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, ABalloonWaitsForTheIconAndIsHandedToTheShell) {
  Tray t;
  t.p.trayNotify("set before the loop", "shown once the icon is there", true);
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(eventually([&] { return probeTray(tray).noticesShown == 1; }));
    t.p.trayNotify("Velmo Books", std::string(400, 'x'), false);  // longer than the shell holds
    EXPECT_TRUE(eventually([&] { return probeTray(tray).noticesShown == 2; }));
  });
  EXPECT_FALSE(error) << *error;
}

// What the shell's callbacks handed back, from the tasks they run in.
struct Numbers {
  std::mutex mu;
  std::vector<int> got;
  std::function<void(int)> add() {
    return [this](int n) {
      std::lock_guard l(mu);
      got.push_back(n);
    };
  }
  std::vector<int> now() {
    std::lock_guard l(mu);
    return got;
  }
};

TEST(Tray, BalloonsAreNumberedAsTheShellTakesThemAndAClickNamesTheLast) {
  Tray t;
  auto handed = std::make_shared<Numbers>();
  auto clicks = std::make_shared<Numbers>();
  // More than wait for an icon: the oldest makes way, and hears so.
  for (int i = 0; i < 5; ++i) {
    t.p.trayNotifyThen("waiting " + std::to_string(i), "for the icon", false, handed->add());
  }
  t.p.trayWhenBalloonClicked(clicks->add());
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(eventually([&] { return handed->now().size() == 5; }));
    std::vector<int> numbers = handed->now();
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(probeTray(tray).noticesShown, 4);
    t.p.trayNotify("Velmo Books", "one without a callback", false);
    ASSERT_TRUE(eventually([&] { return probeTray(tray).noticesShown == 5; }));
    t.p.trayNotifyThen("Automatic backup failed", "the disk is full", true, handed->add());
    ASSERT_TRUE(eventually([&] { return handed->now().size() == 6; }));
    EXPECT_EQ(handed->now().back(), 6);
    // The shell's message for a click on a balloon: the one shown last, as far as we can tell.
    PostMessageW(tray, kIconCallback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    ASSERT_TRUE(eventually([&] { return clicks->now().size() == 1; }));
    EXPECT_EQ(clicks->now(), std::vector<int>{6});
    // It opens no menu.
    Sleep(200);
    EXPECT_EQ(ownWindow(L"#32768", true), nullptr);
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, AClickBeforeAnyBalloonMeansNothing) {
  Tray t;
  auto clicks = std::make_shared<Numbers>();
  t.p.trayWhenBalloonClicked(clicks->add());
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    PostMessageW(tray, kIconCallback, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
    probeTray(tray);  // the window thread has served the click by now
    Sleep(200);
    EXPECT_TRUE(clicks->now().empty());
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, TheLogicCanOpenTheMenuOnceAtATime) {
  Tray t;
  auto clicks = std::make_shared<Numbers>();
  t.p.trayWhenBalloonClicked(clicks->add());
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    const int closed = probeTray(tray).menusClosed;
    t.p.trayOpenMenu();  // as a click on a balloon that stands for nothing else does
    HWND menu = nullptr;
    ASSERT_TRUE(eventually([&] { return (menu = ownWindow(L"#32768", true)) != nullptr; }));
    t.p.trayOpenMenu();  // a second one while it is open changes nothing
    Sleep(200);
    PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 1);
    PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 1);
    ASSERT_TRUE(eventually([&] { return probeTray(tray).menusClosed == closed + 1; }));
    Sleep(200);
    EXPECT_EQ(probeTray(tray).menusClosed, closed + 1) << "one menu for both requests";
    EXPECT_EQ(ownWindow(L"#32768", true), nullptr);
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, EachItemGetsAnAccessKeyOfItsOwn) {
  Tray t;
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    // After the fixture's Open, -, Back up now, Start when Windows starts.
    for (const char* title :
         {"Open data folder", "Stop and exit", "Save a problem report & more", "& & &"}) {
      t.p.trayAddItem(title, "");
    }
    t.p.trayAddInfoItem("Last backup: today");
    ASSERT_TRUE(pick(tray, 0));
    const velmo::trayinternal::TrayProbe probe = probeTray(tray);
    // The first free initial, else the first free letter; none for a greyed line.
    EXPECT_EQ(probe.accessKeys, L"O-BSdap  ");
    EXPECT_EQ(probe.menuTitles[6], L"Save a problem report & more") << "a plain & stays one";
    EXPECT_EQ(probe.menuTitles[7], L"& & &");
    // A key chooses its item.
    auto* answer = new Answer;
    t.p.trayWhenClicked({t.backup}, answer->then());
    HWND menu = openMenu(tray);
    ASSERT_NE(menu, nullptr);
    PostMessageW(menu, WM_CHAR, L'b', 1);
    ASSERT_TRUE(answer->arrived());
    EXPECT_EQ(answer->value, t.backup);
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, TooltipIsCutAt127UnitsWithoutSplittingAPair) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string text;
    std::wstring shown;
  } cases[] = {
      {std::string(200, 'x'), std::wstring(127, L'x')},
      {std::string(127, 'x'), std::wstring(127, L'x')},
      {std::string(126, 'x') + emoji + "y", std::wstring(126, L'x')},
      {std::string(125, 'x') + emoji + "y", std::wstring(125, L'x') + L"\U0001F600"},
      {"Velmo Books - running", L"Velmo Books - running"},
  };
  Tray t;
  t.p.traySetTooltip("set before the loop");
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(probeTray(tray).tip, L"set before the loop");
    for (const Case& c : cases) {
      t.p.traySetTooltip(c.text);
      velmo::trayinternal::TrayProbe probe = probeTray(tray);
      EXPECT_EQ(probe.tip, c.shown) << c.text;
      EXPECT_TRUE(probe.modifyOk) << c.text;
    }
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, IconLoadsAtTheSmallIconSizeAndSurvivesBrokenBytes) {
  Tray t;
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(probeTray(tray).iconWidth, 0);
    t.p.traySetIcon(velmo::appIcon());
    EXPECT_EQ(probeTray(tray).iconWidth, GetSystemMetrics(SM_CXSMICON));
    t.p.traySetIcon({0, 0, 1, 0, 200, 0, 16, 16});  // claims 200 entries it lacks
    velmo::trayinternal::TrayProbe probe = probeTray(tray);
    EXPECT_EQ(probe.iconWidth, GetSystemMetrics(SM_CXSMICON));
    EXPECT_TRUE(probe.modifyOk);
  });
  EXPECT_FALSE(error) << *error;
}

// The icon's pixels as the system drew them from the ICO file, 32-bit BGRA rows.
std::vector<unsigned char> pixels(HICON icon, int size) {
  std::vector<unsigned char> out;
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return out;
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = size;
  bmi.bmiHeader.biHeight = -size;
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  out.resize(std::size_t(size) * size * 4);
  HDC dc = GetDC(nullptr);
  if (info.hbmColor == nullptr ||
      GetDIBits(dc, info.hbmColor, 0, UINT(size), out.data(), &bmi, DIB_RGB_COLORS) != size) {
    out.clear();
  }
  ReleaseDC(nullptr, dc);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  DestroyIcon(icon);
  return out;
}

// An ICO file of the one image of that size in `ico`.
std::vector<unsigned char> onlyImage(const std::vector<unsigned char>& ico, int size) {
  for (int i = 0; i < ico[4]; ++i) {
    const unsigned char* e = &ico[6 + 16 * i];
    if ((e[0] == 0 ? 256 : e[0]) != size) continue;
    const std::uint32_t bytes = e[8] | e[9] << 8 | e[10] << 16 | std::uint32_t(e[11]) << 24;
    const std::uint32_t at = e[12] | e[13] << 8 | e[14] << 16 | std::uint32_t(e[15]) << 24;
    std::vector<unsigned char> one{0, 0, 1, 0, 1, 0};
    one.insert(one.end(), e, e + 12);
    for (int shift : {0, 8, 16, 24}) one.push_back(static_cast<unsigned char>(22u >> shift));
    one.insert(one.end(), ico.begin() + at, ico.begin() + at + bytes);
    return one;
  }
  return {};
}

TEST(TrayIcon, EachScaleGetsTheIconFilesImageOfItsOwnSize) {
  using velmo::trayinternal::loadIco;
  using velmo::trayinternal::smallIconSizeForDpi;
  const struct {
    unsigned dpi;
    int size;
  } scales[] = {{96, 16}, {120, 20}, {144, 24}, {192, 32}, {240, 40}};
  const velmo::IconLook looks[] = {velmo::IconLook::running, velmo::IconLook::starting,
                                   velmo::IconLook::trouble};
  for (velmo::IconLook look : looks) {
    const auto& ico = velmo::appIcon(look);
    for (const auto& c : scales) {
      EXPECT_EQ(smallIconSizeForDpi(c.dpi), c.size) << c.dpi;
      const auto loaded = pixels(loadIco(ico, c.size, c.size), c.size);
      ASSERT_FALSE(loaded.empty()) << c.size;
      const auto own = onlyImage(ico, c.size);
      ASSERT_FALSE(own.empty()) << "the file lacks " << c.size << " px";
      EXPECT_EQ(loaded, pixels(loadIco(own, c.size, c.size), c.size))
          << int(look) << " at " << c.size << " px is its own image, not another one scaled";
      // Another size scaled to this one differs: the comparison tells them apart.
      const auto other = onlyImage(ico, 48);
      EXPECT_NE(loaded, pixels(loadIco(other, c.size, c.size), c.size)) << c.size;
    }
  }
}

TEST(Tray, TaskbarCreatedBroadcastKeepsTheIcon) {
  Tray t;
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    t.p.traySetIcon(velmo::appIcon());
    t.p.traySetTooltip("Velmo Books - running");
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0,
                        SMTO_ABORTIFHUNG, 10'000, &ignored);
    velmo::trayinternal::TrayProbe probe = probeTray(tray);
    EXPECT_TRUE(probe.modifyOk);
    EXPECT_EQ(probe.tip, L"Velmo Books - running");
    ASSERT_TRUE(pick(tray, 0));  // the menu still opens
  });
  EXPECT_FALSE(error) << *error;
}

TEST(Tray, QuitFromManyThreadsRunsExitOnceAndEndsTheLoop) {
  Tray t;
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    std::thread a([&] { t.p.trayQuit(); });
    std::thread b([&] { t.p.trayQuit(); });
    a.join();
    b.join();
  });
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(t.exits, 1);
  EXPECT_EQ(ownWindow(kWindowClass, false), nullptr);
  // Calls after the end do nothing.
  t.p.traySetTooltip("late");
  t.p.traySetIcon(velmo::appIcon());
  EXPECT_EQ(t.p.trayAddItem("late", ""), -1);
  t.p.trayQuit();
  EXPECT_EQ(t.exits, 1);
}

TEST(Tray, EndSessionRunsExitBeforeTheMessageReturns) {
  Tray t;
  velmo::Error error = t.run([&](HWND tray) {
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, 0), TRUE);
    EXPECT_EQ(t.exits, 0);
    SendMessageW(tray, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(t.exits, 1);
  });
  EXPECT_FALSE(error) << *error;
  EXPECT_EQ(t.exits, 1);
}

}  // namespace
