#include <gtest/gtest.h>

#include <cctype>

#include "fake_platform.h"
#include "update_test_support.h"
#include "updates/update_manifest.h"

namespace velmo::testing {
namespace {

TEST(VersionCompare, ComparesPartByPartAsNumbers) {
  struct Case {
    const char *a, *b;
    std::optional<int> want;
  } cases[] = {
      {"10.87", "10.86", 1},       {"10.9", "10.10", -1},
      {"10.86", "10.86", 0},       {"10.86", "10.86.0", 0},
      {"10.86.1", "10.86", 1},     {"2.0", "10.0", -1},
      {"10.086", "10.86", 0},      {"1.2.3.4", "1.2.3.5", -1},
      {"10.x", "10.1", {}},        {"", "1", {}},
      {"1..2", "1.2", {}},         {"1.2.3.4.5", "1.2", {}},
      {"1234567890.1", "1.1", {}}, {"-1.0", "1.0", {}},
      {"1.0 ", "1.0", {}},         {".1", "0.1", {}},
      {"1.", "1.0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    if (c.want) {
      EXPECT_EQ(compareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
}

TEST(Expiry, AManifestCountsUntilTheStartOfItsExpiryDayUtc) {
  // The double's clock: 2026-12-21 09:05:07 UTC.
  const std::uint64_t now = FakePlatform{}.systemNow.load();
  struct Case {
    const char* expires;
    bool expired;
  } cases[] = {
      {"2026-12-22", false}, {"2027-01-01", false}, {"2026-12-21", true},
      {"2026-12-20", true},  {"2026-02-30", true},  {"tomorrow", true},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.expires = c.expires;
    EXPECT_EQ(expired(m, now), c.expired) << c.expires;
  }
  EXPECT_EQ(dateDay("1970-01-01"), 0);
  EXPECT_EQ(dateDay("2024-02-29"), 19782);
  EXPECT_EQ(dateDay("2023-02-29"), std::nullopt);
}

TEST(ManifestParser, ReadsEveryFieldOfAGoodManifest) {
  const ManifestLines lines;
  ParsedManifest p = parseManifest(lines.text());
  ASSERT_TRUE(p.manifest) << p.problem;
  EXPECT_EQ(p.manifest->version, "99.1");
  EXPECT_EQ(p.manifest->url, lines.url);
  EXPECT_EQ(p.manifest->size, 11u);
  EXPECT_EQ(p.manifest->sha256, lines.sha256);
  EXPECT_EQ(p.manifest->released, "2026-12-20");
  EXPECT_EQ(p.manifest->expires, "2027-01-19");
  EXPECT_EQ(p.manifest->note, "Backups of large books are faster.");
  // Keys it does not know are left alone, so that later manifests can add some.
  EXPECT_TRUE(parseManifest(lines.text() + "channel=stable\n").manifest);
}

TEST(ManifestParser, RefusesAMalformedManifestAndSaysWhy) {
  const ManifestLines lines;
  const std::string good = lines.text(), sha = "sha256=" + lines.sha256;
  std::string upper = sha;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "its last line has no line feed"},
      {good.substr(0, good.size() - 1), "its last line has no line feed"},
      {replaced("version=99.1\n", ""), "it has no version"},
      {replaced("note=", "nota="), "it has no note"},
      {good + "size=11\n", "size is given twice"},
      {replaced("version=99.1", "version=99.1-beta"), "the version \"99.1-beta\" is no version"},
      {replaced("version=99.1", "version="), "the version \"\" is no version"},
      {replaced("https://", "http://"), "the setup's address is not https"},
      {replaced("https://updates.example.com/", "https://u@updates.example.com/"),
       "the setup's address is not https"},
      {replaced("size=11", "size=0"), "the size \"0\" is no size of a setup"},
      {replaced("size=11", "size=-1"), "the size \"-1\" is no size of a setup"},
      {replaced("size=11", "size=99999999999"), "the size \"99999999999\" is no size"},
      {replaced("size=11", "size= 11"), "the size \" 11\" is no size"},
      {replaced(sha, "sha256=" + upper.substr(7)), "the sha256 is not 64 lowercase hex digits"},
      {replaced(sha, "sha256="), "the sha256 is not 64 lowercase hex digits"},
      {replaced(sha, sha + "0"), "the sha256 is not 64 lowercase hex digits"},
      {replaced("released=2026-12-20", "released=20.12.2026"), "the release date"},
      {replaced("expires=2027-01-19", "expires=2027-13-01"), "the expiry date \"2027-13-01\""},
      {replaced("expires=2027-01-19", "expires=2026-12-20"), "it expires before it was released"},
      {replaced("note=Backups", "note=Back\tups"), "line 7 holds a control character"},
      {replaced("\nsize", "\r\nsize"), "line 2 holds a control character"},
      {replaced("size=11", "size 11"), "line 3 is no key=value line"},
      {replaced("size=11", "=11"), "line 3 is no key=value line"},
      {replaced("note=", "note=" + std::string(kMaxNoteBytes, 'x')), "the note is too long"},
      {good + "x=" + std::string(kMaxManifestBytes, 'x') + "\n", "longer than any manifest"},
  };
  for (const auto& c : cases) {
    ParsedManifest p = parseManifest(c.text);
    EXPECT_FALSE(p.manifest) << c.why;
    EXPECT_NE(p.problem.find(c.why), std::string::npos) << p.problem << " | wanted: " << c.why;
  }
}

TEST(Addresses, HttpsEverywhereAndHttpOnlyOnTheLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://updates.velmobooks.com/feed.txt", true},
      {"https://updates.velmobooks.com:8443/feed.txt", true},
      {"http://127.0.0.1:8080/feed.txt", true},
      {"http://[::1]:8080/feed.txt", true},
      {"http://localhost/feed.txt", true},
      {"http://updates.velmobooks.com/feed.txt", false},
      {"http://127.0.0.1.example.com/feed.txt", false},
      {"http://127.0.0.2/feed.txt", false},
      {"ftp://updates.velmobooks.com/feed.txt", false},
      {"https:///feed.txt", false},
      {"https://user:pass@updates.velmobooks.com/feed.txt", false},
      {"https://updates.velmobooks.com/a feed.txt", false},
      {"https://updates.velmobooks.com:99999/feed.txt", false},
      {"HTTPS://updates.velmobooks.com/feed.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedAddress(c.url), c.allowed) << c.url;
}

TEST(Signatures, DerIsReadStrictlyIntoRAndS) {
  const std::string r(32, '\x11'), s(31, '\x22');
  const std::string raw = r + std::string(1, '\0') + s;  // s padded to 32 bytes
  EXPECT_EQ(signatureFromDer(der(r + std::string(1, '\0') + s)), raw);
  // A high first byte takes a leading zero in DER, which is dropped.
  const std::string high(32, '\x81');
  EXPECT_EQ(signatureFromDer(der(high + high)), high + high);
  const std::string good = der(r + r);
  struct Case {
    std::string bytes, what;
  } cases[] = {
      {"", "empty"},
      {good.substr(0, good.size() - 1), "cut off"},
      {good + "x", "something after it"},
      {"\x31" + good.substr(1), "no sequence"},
      {std::string("\x30\x06\x02\x01\x01\x02\x01\x81", 8), "a negative s"},
      {std::string("\x30\x07\x02\x02\x00\x01\x02\x01\x01", 9), "a leading zero not needed"},
      {std::string("\x30\x06\x02\x01\x01\x02\x00\x00", 8), "an empty integer"},
      {"\x30\x26\x02\x21\x01" + r + "\x02\x01\x01", "r of 33 bytes"},
  };
  for (const auto& c : cases) EXPECT_FALSE(signatureFromDer(c.bytes)) << c.what;
}

TEST(Signatures, PublicKeysAreUncompressedPointsInHex) {
  EXPECT_EQ(publicKeyFromHex(keyA)->size(), 64u);
  EXPECT_FALSE(publicKeyFromHex("02" + std::string(keyA).substr(2)));  // compressed
  EXPECT_FALSE(publicKeyFromHex(std::string(keyA).substr(0, 128)));
  EXPECT_FALSE(publicKeyFromHex(std::string(keyA).substr(0, 128) + "zz"));
}

class CheckManifest : public ::testing::Test {
 protected:
  FakePlatform& fake = freshFake();
  std::vector<std::string> keys = {keyA, keyB};

  ManifestCheck check(const std::string& text, const std::string& signature) {
    return checkManifest(text, signature, keys, "10.86", fake.systemNow.load());
  }
};

TEST_F(CheckManifest, OnlyASignedNewerManifestThatHasNotExpiredCounts) {
  const ManifestLines good;
  std::string changed = good.text();
  changed[changed.find("size=11") + 5] = '2';  // one byte
  ManifestLines older, equal, expiredOne, broken;
  older.version = "10.85";
  equal.version = "10.86.0";
  expiredOne.expires = "2026-12-21";
  broken.sha256 = "nothex";
  struct Case {
    std::string what, text, signature;
    Verdict verdict;
  } cases[] = {
      {"good, first key", good.text(), signedBy(keyA, good.text()), Verdict::offer},
      {"good, second key", good.text(), signedBy(keyB, good.text()), Verdict::offer},
      {"one byte changed", changed, signedBy(keyA, good.text()), Verdict::badSignature},
      {"another key", good.text(), signedBy(keyOther, good.text()), Verdict::badSignature},
      {"no DER", good.text(), "not a signature", Verdict::badSignature},
      {"older", older.text(), signedBy(keyA, older.text()), Verdict::notNewer},
      {"equal", equal.text(), signedBy(keyA, equal.text()), Verdict::notNewer},
      {"expired", expiredOne.text(), signedBy(keyA, expiredOne.text()), Verdict::expired},
      {"signed garbage", broken.text(), signedBy(keyA, broken.text()), Verdict::malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.text, c.signature).verdict, c.verdict) << c.what;
  }
  EXPECT_EQ(check(good.text(), signedBy(keyA, good.text())).manifest.version, "99.1");
}

TEST_F(CheckManifest, ASignatureThatCannotBeCheckedCountsAsNone) {
  const ManifestLines good;
  fake.cannotVerify = true;
  EXPECT_EQ(check(good.text(), signedBy(keyA, good.text())).verdict, Verdict::noCheck);
  fake.cannotVerify = false;
  keys = {"not a key", keyA};
  EXPECT_EQ(check(good.text(), signedBy(keyA, good.text())).verdict, Verdict::offer);
  keys = {};
  EXPECT_EQ(check(good.text(), signedBy(keyA, good.text())).verdict, Verdict::badSignature);
}

}  // namespace
}  // namespace velmo::testing
