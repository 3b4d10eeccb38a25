// Per-user registry values, under a test key of their own.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  velmo::WindowsPlatform win;
  std::string key = "Software\\VelmoBooksTest-" + std::to_string(GetCurrentProcessId());

  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str()); }

  bool keyExists() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, KEY_READ, &k) != 0) {
      return false;
    }
    RegCloseKey(k);
    return true;
  }
};

TEST_F(Registry, StringsAreSetAndDeleted) {
  const std::string data =
      "\"C:\\Velmo B\xc3\xbc"
      "cher\\Velmo Books.exe\" --background";
  win.setRegistryString(key, "Velmo Books", data);  // the key is made on the way
  EXPECT_EQ(win.registryValueType(key, "Velmo Books"), REG_SZ);

  // Stored with its terminating NUL counted.
  std::wstring expected = velmo::widen(data);
  wchar_t buffer[512];
  DWORD type = 0, bytes = sizeof buffer;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), L"Velmo Books", RRF_RT_ANY,
                         &type, buffer, &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(bytes, (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(buffer), expected);

  win.deleteRegistryValue(key, "Velmo Books");
  EXPECT_EQ(win.registryValueType(key, "Velmo Books"), std::nullopt);
  EXPECT_TRUE(keyExists());
  win.deleteRegistryValue(key, "Velmo Books");  // already gone: no harm
}

TEST_F(Registry, TypesAndMissingValues) {
  win.setRegistryString(key, "text", "x");
  DWORD number = 1;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), L"number", REG_DWORD,
                            &number, sizeof number),
            ERROR_SUCCESS);
  struct Case {
    std::string key, name;
    std::optional<std::uint32_t> type;
  } cases[] = {
      {key, "number", REG_DWORD},
      {key, "text", REG_SZ},
      {key, "missing", std::nullopt},
      {key + "\\missing", "text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(win.registryValueType(c.key, c.name), c.type) << c.name;
}

}  // namespace
