// HTTP, for real: WinHTTP's requests with their time limit and TLS versions.

#include "platform/windows/sockets.h"

#include <windows.h>

#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/windows/http_tls.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "relay_support.h"
#include "test_support.h"

namespace {

TEST(Http, TlsIsTwelveAndThirteenOrTwelveAloneOrNoRequestAtAll) {
  const std::uint32_t both =
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3,
                      twelve = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  struct Case {
    std::string what;
    std::vector<std::uint32_t> takes;  // what the system accepts
    std::optional<std::uint32_t> taken;
    std::vector<std::uint32_t> asked;
  } cases[] = {
      {"a system that knows 1.3", {both, twelve}, both, {both}},
      {"one that does not", {twelve}, twelve, {both, twelve}},
      {"one that takes neither", {}, std::nullopt, {both, twelve}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint32_t> asked;
    const auto taken = velmo::requireModernTls([&](std::uint32_t flags) {
      asked.push_back(flags);
      return std::find(c.takes.begin(), c.takes.end(), flags) != c.takes.end();
    });
    EXPECT_EQ(taken, c.taken) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
  // This system's WinHTTP takes one of them.
  HINTERNET session = WinHttpOpen(L"Velmo Books test", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(velmo::requireModernTls([&](std::uint32_t flags) {
    DWORD value = flags;
    return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value) != 0;
  }));
  WinHttpCloseHandle(session);
}

// A feed on the loopback: `answer` is sent to the first connection once its
// request has come, or nothing at all when it is empty (a server that hangs).
struct LocalFeed {
  velmo::OwnedSocket listener;
  int port = 0;
  std::thread server;

  explicit LocalFeed(std::string answer) {
    port = velmo::wintest::freePort();
    listener = velmo::wintest::listenOn("127.0.0.1", port);
    if (!listener || answer.empty()) return;  // connections wait in the backlog, unanswered
    server = std::thread([this, answer] {
      velmo::OwnedSocket c = velmo::wintest::acceptOne(listener.get());
      if (!c) return;
      std::string request;
      char buffer[4096];
      int n;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = recv(c.get(), buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, std::size_t(n));
      }
      velmo::wintest::sendAll(c.get(), answer);
      shutdown(c.get(), SD_SEND);
    });
  }
  ~LocalFeed() {
    if (server.joinable()) server.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/feed.txt"; }
};

// The request in a task of its own: a request that never ends fails the test
// after a generous minute instead of holding the whole run.
velmo::HttpResult within(std::function<velmo::HttpResult()> request) {
  auto done = std::make_shared<std::promise<velmo::HttpResult>>();
  auto result = done->get_future();
  std::thread([done, request] { done->set_value(request()); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    velmo::HttpResult hung;
    hung.error = "the request did not end";
    return hung;
  }
  return result.get();
}

TEST(Http, ARequestEndsAtItsTimeLimitEvenWhenTheServerNeverAnswers) {
  velmo::WindowsPlatform win;
  LocalFeed silent("");
  ASSERT_TRUE(silent.listener);
  // Connected and sent, then no header ever comes: Wine's receive limit alone
  // would wait for ever there.
  const velmo::HttpResult r =
      within([&] { return win.httpGet(silent.url(), "Velmo Books/test", 1024, 1500); });
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("timed out"), std::string::npos) << *r.error;
  // No time left: nothing is asked at all.
  const velmo::HttpResult none =
      within([&] { return win.httpGet(silent.url(), "Velmo Books/test", 1024, 0); });
  ASSERT_TRUE(none.error);
  EXPECT_EQ(*none.error, "timed out: no whole answer within 0 s");
}

TEST(Http, AnAnswerWithinTheLimitComesWholeAndADownloadStaysOnDisk) {
  velmo::WindowsPlatform win;
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n";
  {
    LocalFeed feed(answer + "version=1\n\n");
    ASSERT_TRUE(feed.listener);
    const velmo::HttpResult r =
        within([&] { return win.httpGet(feed.url(), "Velmo Books/test", 1024, 20'000); });
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.body, "version=1\n\n");
  }
  velmo::wintest::TempFolder folder("download");
  const std::string path = folder / "download.partial";
  LocalFeed feed(answer + "MZ setup 99");
  ASSERT_TRUE(feed.listener);
  const velmo::HttpResult r =
      within([&] { return win.httpDownload(feed.url(), "Velmo Books/test", path, 1024, 20'000); });
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.bytes, 11u);
  // Marked for deletion while it was written, and kept once it came whole.
  EXPECT_EQ(win.readFileTail(path, 1024), "MZ setup 99");
}

}  // namespace
