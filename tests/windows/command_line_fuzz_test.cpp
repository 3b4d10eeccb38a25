// Differential fuzzing of the command-line rules against the real CommandLineToArgvW.
// A fixed seed keeps CI repeatable; VELMO_FUZZ_CASES and VELMO_FUZZ_SEED run it
// longer or elsewhere.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstdlib>
#include <random>

#include "base/command_line.h"
#include "platform/windows/text.h"

namespace {

using namespace velmo::wintest;

// Feeds random text to the quoting and splitting rules and takes the system's own split as the
// truth. One test builds a line from random arguments and expects the system to give them back;
// the other splits a raw random line both ways and expects equal lists. Both take their seed and
// number of cases through setting(), which falls back when a variable is unset or empty.
long setting(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// Characters that matter to the rules, weighted towards the tricky ones.
std::string randomText(std::mt19937& rng, int maxLength) {
  static const char* pieces[] = {"a",    "b",    " ",        "\t",           "\"", "\\",
                                 "\\\\", "\"\"", "\xc3\xa9", "\xe2\x82\xac", "\n", "="};
  std::uniform_int_distribution<int> length(0, maxLength);
  // Both ends of the distribution can be drawn, so the last index is the size less one.
  std::uniform_int_distribution<int> pick(0, int(std::size(pieces)) - 1);
  std::string s;
  for (int n = length(rng); n > 0; --n) s += pieces[pick(rng)];
  return s;
}

TEST(CommandLineFuzz, QuotedArgumentsComeBackEqual) {
  std::mt19937 rng(unsigned(setting("VELMO_FUZZ_SEED", 20261221)));
  const long cases = setting("VELMO_FUZZ_CASES", 20000);
  std::uniform_int_distribution<int> argCount(0, 5);
  for (long i = 0; i < cases; ++i) {
    std::vector<std::string> args;
    for (int n = argCount(rng); n > 0; --n) args.push_back(randomText(rng, 8));
    std::string line = velmo::buildCommandLine("C:\\Program Files\\x\\node.exe", args);
    auto back = systemSplit(line);
    // The system's list starts with the program, so argument k stands at k + 1.
    ASSERT_EQ(back.size(), args.size() + 1) << line;
    for (std::size_t k = 0; k < args.size(); ++k) ASSERT_EQ(back[k + 1], args[k]) << line;
  }
}

TEST(CommandLineFuzz, SplitterAgreesWithTheSystem) {
  // One more than the other test's seed, so the two draw different sequences.
  std::mt19937 rng(unsigned(setting("VELMO_FUZZ_SEED", 20261221)) + 1);
  const long cases = setting("VELMO_FUZZ_CASES", 20000);
  for (long i = 0; i < cases; ++i) {
    std::string line = "p" + randomText(rng, 3) + " " + randomText(rng, 12);
    ASSERT_EQ(velmo::splitCommandLine(line), systemSplit(line)) << line;
  }
}

}  // namespace
