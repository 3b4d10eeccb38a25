/*
 * Puts the key into the shared accessKey, from its file or from fresh random bytes written as hex,
 * and keyedUrl adds it to the address. Text from the file must pass validAccessKey first; if it
 * does not, the file is removed and a new key made. withoutAccessKey takes the key out of text,
 * and checkKeyAsked requests the page without it, leaving its finding in keyNotAsked for
 * keyNotAskedLine. loadAccessKey has to run before keyedUrl, which otherwise gives an address with
 * an empty key.
 */
#include "server/access_key.h"

#include <atomic>

#include "base/log.h"
#include "base/paths.h"
#include "constants.h"
#include "server/current_server.h"
#include "state.h"

namespace velmo {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr int kCheckMs = 5'000;

std::atomic<bool> keyNotAsked{false};

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that byte 0xAF gives the indexes 10 and 15, "af"; a signed char could give a
  // negative index.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

std::string accessKeyPath() {
  return joinPath({dataDir, "access-key.txt"});
}

bool validAccessKey(const std::string& text) {
  return text.size() == 2 * kKeyBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void loadAccessKey() {
  Platform& p = sys();
  const std::string path = accessKeyPath();
  if (std::optional<std::string> kept = p.readFileTail(path, 256)) {
    std::string text = *kept;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (validAccessKey(text)) {
      accessKey = text;
      return;
    }
    logf("the access key in %s is not one: a new one is made", path);
    p.removeFile(path);
  }
  std::optional<std::string> bytes = p.randomBytes(kKeyBytes);
  if (!bytes || bytes->size() != kKeyBytes) {
    logf("no access key: the system's generator of random numbers gave none");
    accessKey.clear();
    return;
  }
  accessKey = hex(*bytes);
  if (NewName written = p.writeNewPrivateFile(path, accessKey + "\n"); written.error) {
    // This start uses it; the next makes another, and the browser signs in anew.
    logf("the access key could not be kept: %v", written.error);
  }
}

std::string withoutAccessKey(std::string text) {
  std::string key = accessKey;
  // With no key in memory, the one an earlier start left in the file is still taken out.
  if (key.empty()) {
    std::string kept = sys().readFileTail(accessKeyPath(), 256).value_or("");
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
    if (validAccessKey(kept)) key = kept;
  }
  if (key.empty()) return text;
  const std::string put = "(the access key)";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), put);
    // The search goes on behind the inserted words, so they are not scanned again.
    at += put.size();
  }
  return text;
}

std::string keyedUrl() {
  return url() + "/?key=" + accessKey;
}

void checkKeyAsked(bool quiet) {
  // Straight to the server, as another person's browser would come: no proxy.
  const std::optional<int> status = sys().httpStatusAt("127.0.0.1", portNumber, "/", kCheckMs);
  if (!status) return;  // no answer: nothing is known
  const bool asked = *status == 401;
  // The exchange hands back the earlier finding, so repeated checks log only a change to "not
  // asked". A quiet check stores its finding too.
  const bool before = keyNotAsked.exchange(!asked);
  if (!asked && !before && !quiet) {
    logf(
        "the server does not ask for the access key (it answered %d without it): others "
        "signed in to this computer can open these books",
        *status);
  }
}

std::optional<std::string> keyNotAskedLine() {
  if (!keyNotAsked.load()) return std::nullopt;
  return std::string(
      "the server does not ask for the access key: others signed in to this computer can open "
      "these books");
}

}  // namespace velmo
