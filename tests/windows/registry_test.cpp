// Per-user registry values, under a test key of their own.

#include <windows.h>

#include <sddl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

// Gives each test the same key name under HKCU, made unique to this process by its id. The key
// does not exist until a test writes to it, and whatever stands under it is removed afterwards.
class Registry : public ::testing::Test {
 protected:
  velmo::WindowsPlatform win;
  std::string key = "Software\\VelmoBooksTest-" + std::to_string(GetCurrentProcessId());

  // The result is ignored: removing the key is cleanup, not part of what a test checks.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str()); }

  // Runs what with the key's access list set to the SDDL text; then opens it
  // up again, which its owner may always do.
  template <typename What>
  void whileDenied(const wchar_t* sddl, What what) {
    // The key must already exist. Note that an ASSERT failing in here returns only from this
    // helper, not from the test that called it.
    HKEY raw = nullptr;
    // Opened before the list changes and only for reading and writing the list. Rights are checked
    // when a key is opened, so this handle can still restore access later.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0,
                            READ_CONTROL | WRITE_DAC, &raw),
              ERROR_SUCCESS);
    velmo::OwnedKey k(raw);
    PSECURITY_DESCRIPTOR denied = nullptr, open = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, 1, &denied, nullptr));
    // This list grants everyone full access to the key; it is prepared before access is denied, so
    // that a bad text cannot leave the key locked.
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KA;;;WD)", 1, &open, nullptr));
    ASSERT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, denied), ERROR_SUCCESS);
    what();
    // An EXPECT and not an ASSERT, so that both descriptors, which the conversion allocated, are
    // still freed after a failure.
    EXPECT_EQ(RegSetKeySecurity(k.get(), DACL_SECURITY_INFORMATION, open), ERROR_SUCCESS);
    LocalFree(denied);
    LocalFree(open);
  }

  // Reads without the platform class, so a test of writing does not depend on the class's own
  // reading. A missing value, another type or a text that does not fit 64 characters with its NUL
  // gives no value.
  std::optional<std::string> readString(const wchar_t* name) {
    wchar_t buffer[64];
    DWORD bytes = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), name, RRF_RT_REG_SZ, nullptr,
                     buffer, &bytes) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return velmo::narrow(buffer, wcslen(buffer));
  }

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
  // The quotes around the path and the option after it belong to the value and must come back
  // unchanged.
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
  // The size is in bytes and includes the NUL: a text of one character would count as 4.
  EXPECT_EQ(bytes, (expected.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(buffer), expected);

  win.deleteRegistryValue(key, "Velmo Books");
  EXPECT_EQ(win.registryValueType(key, "Velmo Books"), std::nullopt);
  // Deleting the last value leaves the key itself in place.
  EXPECT_TRUE(keyExists());
  win.deleteRegistryValue(key, "Velmo Books");  // already gone: no harm
}

TEST_F(Registry, TypesAndMissingValues) {
  win.setRegistryString(key, "text", "x");
  // Values as other tools may leave them: the type is told whatever the data's size.
  const std::wstring big(40000, L'x');
  const BYTE bytes[] = {1, 2, 3};
  const DWORD number = 1;
  struct Raw {
    const wchar_t* name;
    DWORD type;
    const void* data;
    DWORD size;
  } raws[] = {
      {L"number", REG_DWORD, &number, sizeof number},
      {L"binary", REG_BINARY, bytes, sizeof bytes},
      {L"empty", REG_SZ, nullptr, 0},
      {L"odd", REG_SZ, bytes, sizeof bytes},  // half a character, no NUL
      {L"big", REG_SZ, big.c_str(), DWORD((big.size() + 1) * sizeof(wchar_t))},
  };
  for (const auto& r : raws) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), r.name, r.type, r.data,
                              r.size),
              ERROR_SUCCESS)
        << velmo::narrow(r.name);
  }
  // A missing value and a missing key give the same answer, no type, while an empty or malformed
  // string still reports REG_SZ.
  struct Case {
    std::string key, name;
    std::optional<std::uint32_t> type;
  } cases[] = {
      {key, "number", REG_DWORD},     {key, "binary", REG_BINARY},
      {key, "empty", REG_SZ},         {key, "odd", REG_SZ},
      {key, "big", REG_SZ},           {key, "text", REG_SZ},
      {key, "missing", std::nullopt}, {key + "\\missing", "text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(win.registryValueType(c.key, c.name), c.type) << c.name;

  // Writing replaces a value of another type with a string.
  win.setRegistryString(key, "binary", "x");
  EXPECT_EQ(win.registryValueType(key, "binary"), REG_SZ);
}

// A key whose access list denies this user some rights, as a locked-down
// system or another program may leave the Run key: each operation asks only
// for the right it needs, and a refusal is quiet. Wine enforces key ACLs too.
TEST_F(Registry, DeniedRightsFailQuietly) {
  struct Case {
    // The deny entry stands before the allow entry, and entries are applied in order, so the named
    // right is refused although the second entry grants everything.
    const wchar_t* deny;  // denied to everyone; all else stays allowed
    std::optional<std::uint32_t> type;
    // What the value holds after a try to set "new" and after a try to delete "old". Denying only
    // the query still lets both through, so the row reads "new" and then nothing; denying the set
    // right leaves "old" both times.
    std::optional<std::string> afterSet, afterDelete;
  } cases[] = {
      {L"D:(D;;0x1;;;WD)(A;;KA;;;WD)", std::nullopt, "new", std::nullopt},  // KEY_QUERY_VALUE
      {L"D:(D;;0x2;;;WD)(A;;KA;;;WD)", REG_SZ, "old", "old"},               // KEY_SET_VALUE
      {L"D:(D;;0x3;;;WD)(A;;KA;;;WD)", std::nullopt, "old", "old"},         // both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(velmo::narrow(c.deny));
    win.setRegistryString(key, "Velmo Books", "old");
    std::optional<std::uint32_t> type;
    whileDenied(c.deny, [&] {
      // The answer is kept and compared after access is restored, as is the value itself, since
      // readString needs the query right that some rows deny.
      type = win.registryValueType(key, "Velmo Books");
      win.setRegistryString(key, "Velmo Books", "new");
    });
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(readString(L"Velmo Books"), c.afterSet);
    // Puts the value back, because the set above may have changed it; the delete then starts from
    // "old" in every row.
    win.setRegistryString(key, "Velmo Books", "old");
    whileDenied(c.deny, [&] { win.deleteRegistryValue(key, "Velmo Books"); });
    EXPECT_EQ(readString(L"Velmo Books"), c.afterDelete);
  }
}

TEST(RegistryReads, StringsAsTheyStand) {
  velmo::WindowsPlatform win;
  const std::string key =
      "Software\\VelmoBooksTest-report-" + std::to_string(GetCurrentProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size passed on counts the terminating NUL, as the registry expects for strings.
  auto set = [&](const wchar_t* name, DWORD type, const std::wstring& data) {
    RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                   DWORD((data.size() + 1) * sizeof(wchar_t)));
  };
  set(L"sz", REG_SZ, L"\"C:\\Velmo B\u00f8oks\\Velmo Books.exe\" --background");
  set(L"expand", REG_EXPAND_SZ, L"%LOCALAPPDATA%\\x.exe");
  set(L"long", REG_SZ, std::wstring(5000, L'v'));
  DWORD number = 7;
  RegSetValueExW(k, L"dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(k);

  EXPECT_EQ(win.registryString(key, "sz"),
            "\"C:\\Velmo B\xc3\xb8oks\\Velmo Books.exe\" --background");
  EXPECT_EQ(win.registryString(key, "expand"), "%LOCALAPPDATA%\\x.exe") << "left unexpanded";
  // The stored value is 10002 bytes long and must arrive whole, not cut at some buffer's end.
  EXPECT_EQ(win.registryString(key, "long"), std::string(5000, 'v'));
  EXPECT_EQ(win.registryString(key, "dword"), std::nullopt);
  EXPECT_EQ(win.registryString(key, "missing"), std::nullopt);
  EXPECT_EQ(win.registryString(key + "\\none", "sz"), std::nullopt);
  // There is no fixture to clean up here. The only fatal check stands before the key exists, so
  // this line is reached whenever there is something to remove.
  RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str());
}

TEST(RegistryReads, PolicyValuesAreReadOnlyAsDwords) {
  velmo::WindowsPlatform win;
  const std::string key = "Software\\VelmoBooksTest-" + std::to_string(GetCurrentProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(k, L"DisableUpdates", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                 sizeof one);
  // The size of 4 covers the digit and its NUL, exactly as many bytes as a DWORD has, so only the
  // type can tell the reader to refuse it.
  RegSetValueExW(k, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"1"), 4);
  RegCloseKey(k);
  EXPECT_EQ(win.registryDword(false, key, "DisableUpdates"), 1u);
  EXPECT_EQ(win.registryDword(false, key, "Text"), std::nullopt);
  EXPECT_EQ(win.registryDword(false, key, "Missing"), std::nullopt);
  // The first argument chooses the hive: false reads HKCU, where the key was made, and true reads
  // HKLM, where it is absent.
  EXPECT_EQ(win.registryDword(true, key, "DisableUpdates"), std::nullopt);
  RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str());
}

}  // namespace

namespace {

TEST_F(Registry, AnExpandedStringIsReadWithItsVariablesAndOtherTypesAreNot) {
  HKEY raw = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &raw, nullptr),
            ERROR_SUCCESS);
  // Closes the key when the test body ends, which is before TearDown deletes it.
  velmo::OwnedKey k(raw);
  auto set = [&](const wchar_t* name, DWORD type, const std::wstring& data) {
    ASSERT_EQ(RegSetValueExW(k.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                             DWORD((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  };
  // Set in this process's own environment before the read, because the registry keeps the text
  // with its percent signs and the variable is filled in on reading.
  SetEnvironmentVariableW(L"VELMO_TEST_SHARE", L"\\\\server\\backups");
  set(L"expand", REG_EXPAND_SZ, L"%VELMO_TEST_SHARE%\\ana");
  set(L"plain", REG_SZ, L"E:\\Velmo Books");
  const DWORD number = 1;
  ASSERT_EQ(RegSetValueExW(k.get(), L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number),
            ERROR_SUCCESS);
  EXPECT_EQ(win.registryExpandedString(false, key, "expand").value_or("none"),
            "\\\\server\\backups\\ana");
  EXPECT_EQ(win.registryExpandedString(false, key, "plain").value_or("none"), "E:\\Velmo Books");
  // A number is not turned into text: another type gives no value, just as a missing name does.
  EXPECT_FALSE(win.registryExpandedString(false, key, "number"));
  EXPECT_FALSE(win.registryExpandedString(false, key, "missing"));
  EXPECT_FALSE(win.registryExpandedString(true, key, "plain")) << "not under HKLM";
}

TEST(Drives, TheRootsOfTheDrivesThereAreListedByLetter) {
  velmo::WindowsPlatform win;
  const std::vector<std::string> roots = win.driveRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
  // The roots differ only in their letter, so plain string order is letter order.
  EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
  // Letter, colon and backslash, as in "C:\".
  for (const std::string& r : roots) EXPECT_EQ(r.size(), 3u) << r;
}

}  // namespace
