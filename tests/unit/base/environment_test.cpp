/*
 * Checks how the server's environment block is built from the user's own: names are compared
 * without regard to case, the launcher's settings replace the user's, and the result is sorted
 * with one entry for each name. serverEnvironment takes its folders as arguments but the port and
 * access key from shared state, so a test that sets those must put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/environment.h"
#include "base/unicode.h"
#include "state.h"

namespace velmo {
namespace {

// Six of the twelve entries go: five give way to the launcher's values, and Node_Options is
// dropped outright. The bare "NODE_OPTIONS" has no equals sign and stays. With the five new
// entries that makes eleven.
TEST(ServerEnvironment, ReplacesTheUsersSettingsAndSortsTheBlock) {
  const std::vector<std::string> own = {"=C:=C:\\Users\\ana",
                                        "Path=C:\\Windows",
                                        "port=80",
                                        "Node_Options=--inspect",
                                        "data_dir=D:\\x",
                                        "HOST=0.0.0.0",
                                        "zeta=1",
                                        "SystemRoot=C:\\Windows",
                                        "=ExitCode=00000000",
                                        "VELMO_LAUNCHER=1",
                                        "Velmo_Access_Key=guessed",
                                        "NODE_OPTIONS"};
  // This person's port and key, as the start set them.
  const std::string keptPort = port, keptKey = accessKey;
  port = "3007";
  accessKey = std::string(64, 'a');
  auto env = serverEnvironment(own, "C:\\V B\\data", "C:\\Windows");
  // Restored before the comparison, so that later tests in the same process find the values they
  // expect.
  port = keptPort;
  accessKey = keptKey;
  const std::vector<std::string> want = {"=C:=C:\\Users\\ana",
                                         "=ExitCode=00000000",
                                         "DATA_DIR=C:\\V B\\data",
                                         "HOST=127.0.0.1",
                                         "NODE_OPTIONS",
                                         "Path=C:\\Windows",
                                         "PORT=3007",
                                         "SystemRoot=C:\\Windows",
                                         "VELMO_ACCESS_KEY=" + std::string(64, 'a'),
                                         "VELMO_LAUNCHER=10.86",
                                         "zeta=1"};
  EXPECT_EQ(env, want);
}

// The later entry wins with its own spelling, so A=1 and a=2 leave a=2. Case folding reaches
// beyond ASCII, as ÄX and äx show, but such names sort after the ASCII ones. A systemroot already
// present, in any case, is kept and no second one is added.
TEST(NormaliseEnvironment, KeepsTheLastOfEachNameAndAddsSystemRoot) {
  auto env = normaliseEnvironment({"b=1", "A=1", "B=2", "a=2", "ÄX=1", "äx=2"}, "C:\\Windows");
  const std::vector<std::string> want = {"a=2", "B=2", "SYSTEMROOT=C:\\Windows", "äx=2"};
  EXPECT_EQ(env, want);
  EXPECT_EQ(normaliseEnvironment({"systemroot=D:\\W"}, "C:\\Windows"),
            std::vector<std::string>{"systemroot=D:\\W"});
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

TEST(ServerEnvironment, OddAndLargeBlocks) {
  std::vector<std::string> own = {"=C:=C:\\x",     "=D:=D:\\y", "NOEQUALS",
                                  "ünï=1",         "ÜNÏ=2",     "node_OPTIONS=--require=evil.js",
                                  "NODE_OPTIONS=", "Ωmega=ω"};
  for (int i = 0; i < 5000; ++i)
    own.push_back("VAR" + std::to_string(i) + "=" + std::string(40, 'v'));
  auto env = serverEnvironment(own, "C:\\data", "C:\\Windows");
  std::set<std::string> names;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const std::string& e = env[i];
    // The search starts at 1 because names such as "=C:" begin with an equals sign of their own.
    std::size_t eq = e.find('=', 1);
    std::string name = toUpper(eq == std::string::npos ? e : e.substr(0, eq));
    EXPECT_NE(name, "NODE_OPTIONS");
    EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
    if (i > 0) {
      std::string prev = env[i - 1].substr(0, env[i - 1].find('=', 1));
      for (auto* s : {&prev, &name}) {
        // Only ASCII letters are raised here, so that both names are compared in the block's sort
        // order.
        for (char& c : *s) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
      }
      EXPECT_LE(prev, name);
    }
  }
  // 8 + 5000 entries go in; less 3, plus 5 and 1, leaves 5011.
  EXPECT_EQ(env.size(),
            own.size() - 3 + 5 + 1);  // two NODE_OPTIONS and one ÜNÏ gone; ours; SYSTEMROOT
  EXPECT_EQ(env[0], "=C:=C:\\x");
  // ünï=1 came first under the same name, so the later ÜNÏ=2 must be the one that is left.
  EXPECT_NE(std::find(env.begin(), env.end(), "ÜNÏ=2"), env.end());
}

}  // namespace
}  // namespace velmo
