/*
 * Checks how the setting to start with Windows is read from and written to one value under the Run
 * key of the fake registry.
 */
#include "tray/autostart.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

using AutoStartTest = LauncherTest;
const std::string value = std::string(runKey) + "\\Velmo Books";

TEST_F(AutoStartTest, StringValuesReadAsOnWhateverTheirPath) {
  // Types 1 and 2 read as on although the path is an old one; a missing value or another type
  // reads as off.
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, false}, {1u, true}, {2u, true}, {4u, false}, {3u, false}, {7u, false}};
  for (const auto& [type, on] : cases) {
    fake.registry.erase(value);
    if (type) fake.registry[value] = {*type, "\"D:\\old place\\Velmo Books.exe\" --background"};
    EXPECT_EQ(autoStartOn(), on) << (type ? *type : 0);
  }
}

TEST_F(AutoStartTest, OnWritesTheQuotedPathAndOffDeletesTheValue) {
  fake.registry[value] = {4, "\x01"};
  setAutoStart(true);
  EXPECT_EQ(fake.registry[value],
            (std::pair<std::uint32_t, std::string>{
                1, "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" --background"}));
  setAutoStart(false);
  // Switching off twice must do no harm when the value is already gone.
  setAutoStart(false);
  EXPECT_EQ(fake.registry.count(value), 0u);
  EXPECT_EQ(fake.registryKeys.count(runKey), 1u);
}

}  // namespace
}  // namespace velmo::testing
