/*
 * Pins the environment block built for the server: entries sorted by name without regard to case,
 * with the launcher's own settings in place of the user's.
 */
#include <gtest/gtest.h>

#include "environment.h"

namespace velmo {
namespace {

TEST(ServerEnvironment, ReplacesTheUsersSettingsAndSortsTheBlock) {
  // port=80 must give way to PORT=3001 although the case differs. Node_Options=--inspect is
  // dropped, while the bare NODE_OPTIONS, which has no value, stays.
  const std::vector<std::string> own = {
      "=C:=C:\\Users\\ana", "Path=C:\\Windows", "port=80",     "Node_Options=--inspect",
      "data_dir=D:\\x",     "HOST=0.0.0.0",     "zeta=1",      "SystemRoot=C:\\Windows",
      "=ExitCode=00000000", "VELMO_LAUNCHER=1", "NODE_OPTIONS"};
  auto env = serverEnvironment(own, "C:\\V B\\data", "C:\\Windows");
  const std::vector<std::string> want = {"=C:=C:\\Users\\ana",
                                         "=ExitCode=00000000",
                                         "DATA_DIR=C:\\V B\\data",
                                         "HOST=127.0.0.1",
                                         "NODE_OPTIONS",
                                         "Path=C:\\Windows",
                                         "PORT=3001",
                                         "SystemRoot=C:\\Windows",
                                         "VELMO_LAUNCHER=10.86",
                                         "zeta=1"};
  EXPECT_EQ(env, want);
}

TEST(NormaliseEnvironment, KeepsTheLastOfEachNameAndAddsSystemRoot) {
  // ÄX and äx count as one name, so case folding must reach beyond ASCII. The later entry wins
  // with its own spelling.
  auto env = normaliseEnvironment({"b=1", "A=1", "B=2", "a=2", "ÄX=1", "äx=2"}, "C:\\Windows");
  const std::vector<std::string> want = {"a=2", "B=2", "SYSTEMROOT=C:\\Windows", "äx=2"};
  EXPECT_EQ(env, want);
  // An existing SystemRoot, in any case, keeps its value.
  EXPECT_EQ(normaliseEnvironment({"systemroot=D:\\W"}, "C:\\Windows"),
            std::vector<std::string>{"systemroot=D:\\W"});
}

}  // namespace
}  // namespace velmo
