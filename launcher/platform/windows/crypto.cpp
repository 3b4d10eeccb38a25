// CNG: the signature of the update feed and the digest of a download; the
// download held unchanged from its last check to its start.

#include <windows.h>

#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

using Algorithm =
    NullOr<BCRYPT_ALG_HANDLE, [](BCRYPT_ALG_HANDLE h) { BCryptCloseAlgorithmProvider(h, 0); }>;
using Key = NullOr<BCRYPT_KEY_HANDLE, [](BCRYPT_KEY_HANDLE h) { BCryptDestroyKey(h); }>;
using Hash = NullOr<BCRYPT_HASH_HANDLE, [](BCRYPT_HASH_HANDLE h) { BCryptDestroyHash(h); }>;

bool ok(NTSTATUS status) {
  return status >= 0;
}

// SHA-256 of the bytes `feed` hands over, piece by piece; empty on a failure.
template <typename Feed>
std::string sha256(Feed feed) {
  Owned<Algorithm> alg;
  if (!ok(BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
  Owned<Hash> hash;
  if (!ok(BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) return {};
  if (!feed([&](const void* data, ULONG n) {
        return ok(BCryptHashData(hash.get(), PUCHAR(data), n, 0));
      })) {
    return {};
  }
  std::string digest(32, '\0');
  if (!ok(BCryptFinishHash(hash.get(), PUCHAR(digest.data()), 32, 0))) return {};
  return digest;
}

}  // namespace

std::optional<bool> WindowsPlatform::verifyEcdsaP256(const std::string& publicKey,
                                                     const std::string& message,
                                                     const std::string& signature) {
  if (publicKey.size() != 64 || signature.size() != 64) return false;
  const std::string digest =
      sha256([&](auto add) { return add(message.data(), ULONG(message.size())); });
  if (digest.empty()) return std::nullopt;
  Owned<Algorithm> alg;
  if (!ok(BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, publicKey.data(), 64);
  Owned<Key> key;
  if (!ok(BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.put(), blob.data(),
                              ULONG(blob.size()), 0))) {
    return false;  // not a point of the curve: no key of ours
  }
  const NTSTATUS status = BCryptVerifySignature(key.get(), nullptr, PUCHAR(digest.data()), 32,
                                                PUCHAR(const_cast<char*>(signature.data())), 64, 0);
  if (ok(status)) return true;
  if (status == NTSTATUS(0xC000A000L)) return false;  // STATUS_INVALID_SIGNATURE
  return std::nullopt;
}

std::optional<std::string> WindowsPlatform::sha256File(const std::string& path) {
  OwnedFile file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return std::nullopt;
  const std::string digest = sha256([&](auto add) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr)) return false;
      if (got == 0) return true;
      if (!add(buffer.data(), got)) return false;
    }
  });
  if (digest.empty()) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

Handle WindowsPlatform::holdFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? 0 : opaque(h);
}

}  // namespace velmo
