#include "report/zip_writer.h"

#include <gtest/gtest.h>

#include <random>

#include "zip_reader.h"

namespace velmo::testing {
namespace {

std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

TEST(ZipWriter, EntriesComeBackWhole) {
  std::string log;
  for (int i = 0; i < 20000; ++i)
    log += "2026-12-21 09:05:07 server started pid " + std::to_string(i) + "\n";
  struct Case {
    const char* what;
    std::string name, data;
    std::uint16_t method;  // 8 deflated, 0 stored
  } cases[] = {
      {"text deflates", "launcher.log", log, 8},
      {"noise is stored: deflating it saves nothing", "noise.bin", noise(70000), 0},
      {"an empty file", "server.log", "", 0},
      {"a name beyond ASCII", "Bücher – 文档.txt", "ünï", 0},
  };
  std::vector<ZipEntry> entries;
  for (const auto& c : cases) entries.push_back({c.name, c.data, {2026, 12, 21, 9, 5, 7}});
  ZipResult zip = makeZip(entries);
  ASSERT_FALSE(zip.error) << *zip.error;
  auto read = readZip(zip.bytes);
  ASSERT_TRUE(read) << "not a well-formed zip";
  ASSERT_EQ(read->size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(read->count(c.name));
    const ZipRead& e = read->at(c.name);
    EXPECT_EQ(e.data, c.data);
    EXPECT_EQ(e.method, c.method);
    EXPECT_EQ(e.flags, 0x0800) << "names flagged as UTF-8";
    // 2026-12-21 09:05:07 in MS-DOS form: seconds in steps of two.
    EXPECT_EQ(e.date, ((2026 - 1980) << 9) | (12 << 5) | 21);
    EXPECT_EQ(e.time, (9 << 11) | (5 << 5) | 3);
  }
  EXPECT_LT(zip.bytes.size(), log.size() / 5 + 70000 + 1000) << "the log was deflated";
}

TEST(ZipWriter, TimesBeforeZipsEpochAndEmptyArchives) {
  ZipResult zip = makeZip({{"a.txt", "a", {1970, 1, 1, 0, 0, 0}}});
  auto read = readZip(zip.bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->at("a.txt").date, (1 << 5) | 1) << "1980-01-01, the first day zip knows";
  ZipResult empty = makeZip({});
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(empty.bytes.size(), 22u) << "only the end of the central directory";
  EXPECT_TRUE(readZip(empty.bytes));
  EXPECT_TRUE(makeZip({{"", "x", {}}}).error) << "an entry needs a name";
}

}  // namespace
}  // namespace velmo::testing
