// Values under HKEY_CURRENT_USER, and the policy values that administrators set.

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// Opens the key for setting values, making it (and missing parents) first.
OwnedKey createKey(const std::string& key) {
  HKEY k = nullptr;
  // KEY_SET_VALUE is enough both to write and to delete values, so both callers below share this;
  // an existing key is opened with its values intact.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &k, nullptr) != ERROR_SUCCESS) {
    return {};
  }
  return OwnedKey(k);
}

}  // namespace

// Gives nothing when the key or the value is missing or cannot be read; unlike the two methods
// below, it never creates the key.
std::optional<std::uint32_t> WindowsPlatform::registryValueType(const std::string& key,
                                                                const std::string& name) {
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_QUERY_VALUE, &raw) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  OwnedKey k(raw);
  DWORD type = 0;
  // With null data and size pointers only the type is asked for, so a value of any length succeeds
  // without a buffer.
  if (RegQueryValueExW(k.get(), widen(name).c_str(), nullptr, &type, nullptr, nullptr) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return type;
}

std::optional<std::string> WindowsPlatform::registryString(const std::string& key,
                                                           const std::string& name) {
  const std::wstring k = widen(key), n = widen(name);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), flags, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(value.size() * sizeof(wchar_t));
    LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), flags, nullptr, value.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return narrow(value);
  }
  return std::nullopt;
}

void WindowsPlatform::setRegistryString(const std::string& key, const std::string& name,
                                        const std::string& data) {
  OwnedKey k = createKey(key);
  if (!k) return;
  std::wstring value = widen(data);
  // The size counts the terminating NUL, which readers of REG_SZ expect.
  DWORD bytes = DWORD((value.size() + 1) * sizeof(wchar_t));
  // c_str() guarantees the NUL that the size counts: "abc" is stored as (3 + 1) * 2 = 8 bytes. A
  // failure is not reported to the caller.
  RegSetValueExW(k.get(), widen(name).c_str(), 0, REG_SZ,
                 reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

void WindowsPlatform::deleteRegistryValue(const std::string& key, const std::string& name) {
  OwnedKey k = createKey(key);
  if (k) RegDeleteValueW(k.get(), widen(name).c_str());
}

std::optional<std::uint32_t> WindowsPlatform::registryDword(bool machine, const std::string& key,
                                                            const std::string& name) {
  DWORD value = 0, bytes = sizeof value;
  // RRF_RT_REG_DWORD: a value of another type is an error, never read as a number.
  if (RegGetValueW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, widen(key).c_str(),
                   widen(name).c_str(), RRF_RT_REG_DWORD, nullptr, &value,
                   &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> WindowsPlatform::registryExpandedString(bool machine,
                                                                   const std::string& key,
                                                                   const std::string& name) {
  const HKEY root = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::wstring k = widen(key), n = widen(name);
  // Without RRF_NOEXPAND, RRF_RT_REG_SZ takes a REG_EXPAND_SZ too and expands
  // it (RRF_RT_REG_EXPAND_SZ would then be refused as an invalid parameter).
  const DWORD flags = RRF_RT_REG_SZ;
  for (int tries = 0; tries < 4; ++tries) {
    DWORD bytes = 0;
    if (RegGetValueW(root, k.c_str(), n.c_str(), flags, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(value.size() * sizeof(wchar_t));
    LSTATUS rc = RegGetValueW(root, k.c_str(), n.c_str(), flags, nullptr, value.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew, or expands longer than it reads
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return narrow(value);
  }
  return std::nullopt;
}

}  // namespace velmo
