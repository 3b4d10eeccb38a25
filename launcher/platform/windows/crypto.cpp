// Crypto and signatures: CNG for the signature of the update feed and the
// digest of a download; Authenticode for whether Windows accepts a program's
// signature, and who signed it.

#include <windows.h>

#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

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

using Store = NullOr<HCERTSTORE, [](HCERTSTORE h) { CertCloseStore(h, 0); }>;
using Message = NullOr<HCRYPTMSG, [](HCRYPTMSG h) { CryptMsgClose(h); }>;
using Certificate = NullOr<PCCERT_CONTEXT, [](PCCERT_CONTEXT h) { CertFreeCertificateContext(h); }>;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string certificateHash(PCCERT_CONTEXT cert) {
  unsigned char digest[32];
  DWORD size = sizeof digest;
  if (!CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded,
                             cert->cbCertEncoded, digest, &size) ||
      size != sizeof digest) {
    return "";
  }
  return hex(digest, size);
}

// The chain that WinVerifyTrust built for the first signer, its certificate first.
std::vector<std::string> verifiedChain(HANDLE state) {
  std::vector<std::string> chain;
  CRYPT_PROVIDER_DATA* data = state ? WTHelperProvDataFromStateData(state) : nullptr;
  CRYPT_PROVIDER_SGNR* signer = data ? WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  if (!signer) return chain;
  for (DWORD i = 0; i < signer->csCertChain; ++i) {
    const std::string h = certificateHash(signer->pasCertChain[i].pCert);
    if (h.empty()) return {};  // a chain with a gap names no root
    chain.push_back(h);
  }
  return chain;
}

// The certificate of the first signer of the embedded signature, or none.
Owned<Certificate> signer(const std::wstring& path) {
  Owned<Store> store;
  Owned<Message> msg;
  DWORD encoding = 0, content = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY,
                        0, &encoding, &content, &format, store.put(), msg.put(), nullptr)) {
    return {};
  }
  DWORD size = 0;
  if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return {};
  std::vector<unsigned char> buffer(size);
  if (!CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) return {};
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  return Owned<Certificate>(CertFindCertificateInStore(store.get(),
                                                       X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                       CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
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
  return hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

CodeSignature WindowsPlatform::codeSignature(const std::string& path) {
  CodeSignature result;
  const std::wstring wide = widen(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    result.detail = "cannot read " + path + ": " + systemMessage(GetLastError());
    return result;
  }

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // Revocation lists would need the network at every check; the publisher
  // check below ties the setup to our own certificate anyway.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG trust = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (trust == 0) result.chain = verifiedChain(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(trust));
  result.detail = std::string("WinVerifyTrust ") + code;
  Owned<Certificate> cert = signer(wide);
  if (cert) {
    result.publisher = certificateHash(cert.get());
    const CERT_INFO* info = cert.get()->pCertInfo;
    result.subjectName = hex(info->Subject.pbData, info->Subject.cbData);
    result.issuedAt =
        (std::uint64_t(info->NotBefore.dwHighDateTime) << 32) | info->NotBefore.dwLowDateTime;
    wchar_t name[256] = {};
    CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                       DWORD(std::size(name)));
    result.subject = narrow(name, wcslen(name));
  }
  if (trust == 0 && !result.publisher.empty()) {
    result.state = SignatureState::valid;
    // The chain belongs to the signer named above, or it is no chain of it.
    if (result.chain.empty() || result.chain.front() != result.publisher) result.chain.clear();
  } else if (!cert &&
             (trust == LONG(TRUST_E_NOSIGNATURE) || trust == LONG(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
              trust == LONG(TRUST_E_PROVIDER_UNKNOWN))) {
    result.state = SignatureState::none;
  } else {
    result.state = SignatureState::invalid;
  }
  return result;
}

std::optional<std::string> WindowsPlatform::randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0xFFFFFFFFu) return std::nullopt;
  if (!ok(BCryptGenRandom(nullptr, PUCHAR(bytes.data()), ULONG(count),
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace velmo
