// The Windows side of the update checks: CNG's signature check and digest, the
// policy values, the known folder, what WinVerifyTrust makes of a file, and
// WinHTTP's requests with their time limit and TLS versions.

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

// Each pair of hex digits becomes one raw byte, so "e6a5" gives 0xE6 and 0xA5, and 128 digits give
// 64 bytes. The i + 1 bound drops an odd last digit instead of reading past the end.
std::string bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Made with OpenSSL: a P-256 key's public point X||Y, and its signature r||s
// of the message (taken out of the DER that `openssl dgst -sign` writes).
const std::string key = bytes(
    "e6a5a097e6cf30ebd84951dfa92aeb07465b10e5954aea33c0097e720ffc1537"
    "637fa4198628d609f4ac6cc14fcd39c2a285a0f3da299c36c1e1cf4b6ac69d51");
// Kept as the bare 64 bytes, r in the first 32 and s in the last 32, because CNG takes an ECDSA
// signature in that form and not as DER.
const std::string signature = bytes(
    "0f877f20e401f632a244cfa62486cf98d47ea9c622ee59a9396dcf222e8367c9"
    "7c183132f80fa0ae8ab1f61b77271699b161e4eba126c7116ce735026e535ec1");
// The closing newline is part of what was signed; without it the first check below would fail.
const std::string message = "version=10.87\n";

TEST(Updates, CngVerifiesAnOpenSslSignatureAndNothingElse) {
  velmo::WindowsPlatform win;
  EXPECT_EQ(win.verifyEcdsaP256(key, message, signature), true);
  std::string changed = message;
  // Index 9 is the 0 of "10", so the text becomes "version=19.87\n": same length, one byte
  // different.
  changed[9] = '9';
  EXPECT_EQ(win.verifyEcdsaP256(key, changed, signature), false);
  std::string otherSignature = signature;
  // Byte 40 lies in the second half, so this damages s and leaves r as it was.
  otherSignature[40] ^= 1;
  EXPECT_EQ(win.verifyEcdsaP256(key, message, otherSignature), false);
  std::string notAPoint = key;
  // Flipping the lowest bit of Y's last byte moves the point off the curve. Such a key has to give
  // a plain false, just like a signature that doesn't match.
  notAPoint[63] ^= 1;
  EXPECT_EQ(win.verifyEcdsaP256(notAPoint, message, signature), false);
  // Without its first byte the key has 63 bytes instead of 64.
  EXPECT_EQ(win.verifyEcdsaP256(key.substr(1), message, signature), false);
}

TEST(Updates, TheDigestOfAFileIsItsSha256InLowercaseHex) {
  velmo::WindowsPlatform win;
  velmo::wintest::TempFolder folder("digest");
  const std::string path = folder / "setup.exe";
  ASSERT_FALSE(win.writeNewFile(path, "abc").error);
  EXPECT_EQ(win.sha256File(path),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty file still has a digest, that of zero bytes. Only a file that can't be read, like the
  // missing one below, gives nullopt.
  ASSERT_FALSE(win.writeNewFile(folder / "empty", "").error);
  EXPECT_EQ(win.sha256File(folder / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(win.sha256File(folder / "missing"), std::nullopt);
}

TEST(Updates, AHeldFileCanBeReadButNotChangedRenamedOrDeleted) {
  velmo::WindowsPlatform win;
  velmo::wintest::TempFolder folder("held");
  const std::string path = folder / "setup.exe";
  ASSERT_FALSE(win.writeNewFile(path, "abc").error);
  const velmo::Handle held = win.holdFile(path);
  ASSERT_NE(held, 0u);
  // Hashing opens the file a second time, so the hold must leave reading shared.
  EXPECT_TRUE(win.sha256File(path));
  // This open asks to write but shares both reading and writing itself, so a refusal comes from
  // the share mode of the hold and not from the flags given here.
  HANDLE writer =
      CreateFileW(velmo::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  // EXPECT lets the test go on after a failure, so a handle opened by mistake is closed before it
  // can disturb the steps below.
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(win.removeFile(path));
  EXPECT_TRUE(win.renameToNew(path, folder / "other.exe").error);
  win.closeHandle(held);
  // The same call failed while the handle was open. Its success now shows that the hold was what
  // refused it, and it leaves no file for the last check.
  EXPECT_TRUE(win.removeFile(path));
  EXPECT_EQ(win.holdFile(path), 0u);
}

TEST(Updates, PolicyValuesAreReadOnlyAsDwords) {
  velmo::WindowsPlatform win;
  // The process id keeps test runs going on at the same time out of each other's key. This local
  // name hides the public key declared above.
  const std::string key = "Software\\VelmoBooksTest-" + std::to_string(GetCurrentProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(k, L"DisableUpdates", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                 sizeof one);
  // Four bytes are the digit and its terminator, two bytes each. The text "1" must not pass for
  // the number 1.
  RegSetValueExW(k, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 4);
  RegCloseKey(k);
  EXPECT_EQ(win.registryDword(false, key, "DisableUpdates"), 1u);
  EXPECT_EQ(win.registryDword(false, key, "Text"), std::nullopt);
  EXPECT_EQ(win.registryDword(false, key, "Missing"), std::nullopt);
  // The first argument chooses the hive: false finds the value written under HKEY_CURRENT_USER,
  // while true must not see it there.
  EXPECT_EQ(win.registryDword(true, key, "DisableUpdates"), std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str());
}

TEST(Updates, AnUnsignedProgramHasNoSignatureAndAMissingOneCannotBeChecked) {
  velmo::WindowsPlatform win;
  // The running test program serves as the unsigned file, so this expectation holds only while the
  // test build isn't signed.
  const velmo::CodeSignature own = win.codeSignature(win.exePath());
  EXPECT_EQ(own.state, velmo::SignatureState::none) << own.detail;
  EXPECT_EQ(own.publisher, "");
  velmo::wintest::TempFolder folder("signature");
  // A file that can't be examined is unknown, kept apart from none, which says that a program was
  // looked at and carries no signature.
  EXPECT_EQ(win.codeSignature(folder / "missing.exe").state, velmo::SignatureState::unknown);
  ASSERT_FALSE(win.writeNewFile(folder / "text.exe", "not a program").error);
  // Only valid is ruled out here, since the file isn't a program at all and the exact state is
  // left open.
  EXPECT_NE(win.codeSignature(folder / "text.exe").state, velmo::SignatureState::valid);
}

TEST(Updates, TheLocalApplicationDataFolderIsKnown) {
  velmo::WindowsPlatform win;
  const auto folder = win.localAppDataFolder();
  ASSERT_TRUE(folder);
  EXPECT_NE(GetFileAttributesW(velmo::widen(*folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Updates, TlsIsTwelveAndThirteenOrTwelveAloneOrNoRequestAtAll) {
  const std::uint32_t both =
                          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3,
                      twelve = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  struct Case {
    std::string what;
    // Each entry is a whole set of flags, so a system listing only twelve refuses both, although
    // both contains the 1.2 bit.
    std::vector<std::uint32_t> takes;  // what the system accepts
    std::optional<std::uint32_t> taken;
    // The order counts as well: both is tried first, and twelve only after a refusal. In the
    // second row both is refused and twelve taken, so two requests are recorded.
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
    // WinHttpSetOption reads the flags through a pointer to a DWORD, hence the local copy.
    DWORD value = flags;
    return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value) != 0;
  }));
  WinHttpCloseHandle(session);
}

// A feed on the loopback: `answer` is sent to the first connection once its
// request has come, or nothing at all when it is empty (a server that hangs).
struct LocalFeed {
  // The server thread uses this socket through the captured this, so it must stay open until the
  // destructor has joined the thread.
  velmo::OwnedSocket listener;
  int port = 0;
  std::thread server;

  explicit LocalFeed(std::string answer) {
    port = velmo::wintest::freePort();
    listener = velmo::wintest::listenOn("127.0.0.1", port);
    // No thread is started on these two paths. The tests check listener before sending a request,
    // which tells a failed listen from a silent feed.
    if (!listener || answer.empty()) return;  // connections wait in the backlog, unanswered
    server = std::thread([this, answer] {
      velmo::OwnedSocket c = velmo::wintest::acceptOne(listener.get());
      if (!c) return;
      std::string request;
      char buffer[4096];
      int n;
      // The blank line ending the headers may arrive split between two reads, so the search covers
      // everything received so far. A closed or failed connection also ends the loop.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = recv(c.get(), buffer, sizeof buffer, 0)) > 0) {
        request.append(buffer, std::size_t(n));
      }
      velmo::wintest::sendAll(c.get(), answer);
      // Ends the sending side after the answer, so the client sees the end of the stream behind
      // the last byte.
      shutdown(c.get(), SD_SEND);
    });
  }
  ~LocalFeed() {
    // Destroying a std::thread that is still joinable would end the program; a silent feed has
    // none to join.
    if (server.joinable()) server.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/feed.txt"; }
};

// The request in a task of its own: a request that never ends fails the test
// after a generous minute instead of holding the whole run.
velmo::HttpResult within(std::function<velmo::HttpResult()> request) {
  // Shared with the detached thread, which may still be running after this function has given up
  // and must find the promise alive when it sets the result.
  auto done = std::make_shared<std::promise<velmo::HttpResult>>();
  auto result = done->get_future();
  // Detached because a future from std::async would wait in its destructor for the request to end,
  // undoing the limit below.
  std::thread([done, request] { done->set_value(request()); }).detach();
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    velmo::HttpResult hung;
    hung.error = "the request did not end";
    return hung;
  }
  return result.get();
}

TEST(Updates, ARequestEndsAtItsTimeLimitEvenWhenTheServerNeverAnswers) {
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
  // The zero limit appears in the message itself, so the whole text can be compared, while the
  // 1500 ms case above looks only for "timed out".
  EXPECT_EQ(*none.error, "timed out: no whole answer within 0 s");
}

TEST(Updates, AnAnswerWithinTheLimitComesWholeAndADownloadStaysOnDisk) {
  velmo::WindowsPlatform win;
  // Both bodies must be exactly 11 bytes to match Content-Length: "version=1" is 9 plus two
  // newlines, and "MZ setup 99" is 11 as it stands.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n";
  {
    LocalFeed feed(answer + "version=1\n\n");
    ASSERT_TRUE(feed.listener);
    const velmo::HttpResult r =
        within([&] { return win.httpGet(feed.url(), "Velmo Books/test", 1024, 20'000); });
    // The streamed part is evaluated only when the expectation fails, which is when error holds a
    // value to read.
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
  // The count matches the Content-Length of 11, and the 1024 asked of readFileTail below is more
  // than that, so the tail is the whole file.
  EXPECT_EQ(r.bytes, 11u);
  // Marked for deletion while it was written, and kept once it came whole.
  EXPECT_EQ(win.readFileTail(path, 1024), "MZ setup 99");
}

}  // namespace
