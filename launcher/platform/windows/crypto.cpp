// Crypto and signatures: CNG for the signature of the update feed and the
// digest of a download; Authenticode for whether Windows accepts a program's
// signature, and who signed it.

#include <windows.h>

#include <bcrypt.h>
#include <ntsecapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/late_dll.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// Each DLL is loaded by the first check that needs it (an update, a problem
// report): an idle launcher holds none of them. Each accessor gives the
// functions, or nullptr when its DLL cannot be loaded.
struct BCryptCalls {
  // decltype only reads the declared type from the headers, so naming the functions here makes no
  // import of the DLL; each field is a plain pointer that stays null until the loader fills it.
  decltype(&::BCryptCloseAlgorithmProvider) BCryptCloseAlgorithmProvider;
  decltype(&::BCryptCreateHash) BCryptCreateHash;
  decltype(&::BCryptDestroyHash) BCryptDestroyHash;
  decltype(&::BCryptDestroyKey) BCryptDestroyKey;
  decltype(&::BCryptFinishHash) BCryptFinishHash;
  decltype(&::BCryptHashData) BCryptHashData;
  decltype(&::BCryptImportKeyPair) BCryptImportKeyPair;
  decltype(&::BCryptOpenAlgorithmProvider) BCryptOpenAlgorithmProvider;
  decltype(&::BCryptVerifySignature) BCryptVerifySignature;
};

// The first call does the load and every later call returns the remembered result, a failure too:
// nothing is retried in this process. Test for nullptr once before creating an Algorithm, Key or
// Hash, since their deleters call through the result untested.
const BCryptCalls* bcrypt() {
  static BCryptCalls calls;
  static const bool loaded =
      loadLate(L"bcrypt.dll",
               {VELMO_LATE_PROC(calls, BCryptCloseAlgorithmProvider),
                VELMO_LATE_PROC(calls, BCryptCreateHash), VELMO_LATE_PROC(calls, BCryptDestroyHash),
                VELMO_LATE_PROC(calls, BCryptDestroyKey), VELMO_LATE_PROC(calls, BCryptFinishHash),
                VELMO_LATE_PROC(calls, BCryptHashData), VELMO_LATE_PROC(calls, BCryptImportKeyPair),
                VELMO_LATE_PROC(calls, BCryptOpenAlgorithmProvider),
                VELMO_LATE_PROC(calls, BCryptVerifySignature)});
  return loaded ? &calls : nullptr;
}

struct Crypt32Calls {
  decltype(&::CertCloseStore) CertCloseStore;
  decltype(&::CertFindCertificateInStore) CertFindCertificateInStore;
  decltype(&::CertFreeCertificateContext) CertFreeCertificateContext;
  decltype(&::CertGetNameStringW) CertGetNameStringW;
  decltype(&::CryptHashCertificate2) CryptHashCertificate2;
  decltype(&::CryptMsgClose) CryptMsgClose;
  decltype(&::CryptMsgGetParam) CryptMsgGetParam;
  decltype(&::CryptQueryObject) CryptQueryObject;
};

// Same contract as bcrypt(): one attempt per process. codeSignature tests the result before it
// calls the helpers below, which use it untested.
const Crypt32Calls* crypt32() {
  static Crypt32Calls calls;
  static const bool loaded = loadLate(
      L"crypt32.dll",
      {VELMO_LATE_PROC(calls, CertCloseStore), VELMO_LATE_PROC(calls, CertFindCertificateInStore),
       VELMO_LATE_PROC(calls, CertFreeCertificateContext),
       VELMO_LATE_PROC(calls, CertGetNameStringW), VELMO_LATE_PROC(calls, CryptHashCertificate2),
       VELMO_LATE_PROC(calls, CryptMsgClose), VELMO_LATE_PROC(calls, CryptMsgGetParam),
       VELMO_LATE_PROC(calls, CryptQueryObject)});
  return loaded ? &calls : nullptr;
}

// The two WTHelper functions read the state that WinVerifyTrust leaves behind, so they are of use
// only between its verify and close calls.
struct WinTrustCalls {
  decltype(&::WTHelperGetProvSignerFromChain) WTHelperGetProvSignerFromChain;
  decltype(&::WTHelperProvDataFromStateData) WTHelperProvDataFromStateData;
  decltype(&::WinVerifyTrust) WinVerifyTrust;
};

const WinTrustCalls* wintrust() {
  static WinTrustCalls calls;
  static const bool loaded =
      loadLate(L"wintrust.dll", {VELMO_LATE_PROC(calls, WTHelperGetProvSignerFromChain),
                                 VELMO_LATE_PROC(calls, WTHelperProvDataFromStateData),
                                 VELMO_LATE_PROC(calls, WinVerifyTrust)});
  return loaded ? &calls : nullptr;
}

using Algorithm = NullOr<BCRYPT_ALG_HANDLE,
                         [](BCRYPT_ALG_HANDLE h) { bcrypt()->BCryptCloseAlgorithmProvider(h, 0); }>;
using Key = NullOr<BCRYPT_KEY_HANDLE, [](BCRYPT_KEY_HANDLE h) { bcrypt()->BCryptDestroyKey(h); }>;
using Hash =
    NullOr<BCRYPT_HASH_HANDLE, [](BCRYPT_HASH_HANDLE h) { bcrypt()->BCryptDestroyHash(h); }>;

// An NTSTATUS is signed and its failures have the top bit set: 0xC000A000 is negative and fails, 0
// passes.
bool ok(NTSTATUS status) {
  return status >= 0;
}

// SHA-256 of the bytes `feed` hands over, piece by piece; empty on a failure.
template <typename Feed>
std::string sha256(Feed feed) {
  // This test also covers the deleters of `alg` and `hash`, which run only after it has passed.
  if (bcrypt() == nullptr) return {};
  Owned<Algorithm> alg;
  if (!ok(bcrypt()->BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return {};
  // Declared after `alg` so that it is destroyed first: the hash goes before the provider it was
  // made from.
  Owned<Hash> hash;
  if (!ok(bcrypt()->BCryptCreateHash(alg.get(), hash.put(), nullptr, 0, nullptr, 0, 0))) return {};
  // `feed` gets a callback that adds one piece and must itself return false when a read or an add
  // failed; a digest of part of the data is then never handed out.
  if (!feed([&](const void* data, ULONG n) {
        return ok(bcrypt()->BCryptHashData(hash.get(), PUCHAR(data), n, 0));
      })) {
    return {};
  }
  // Raw bytes, not hex. Even an input of no bytes has a 32-byte digest, so an empty result can
  // only mean failure.
  std::string digest(32, '\0');
  if (!ok(bcrypt()->BCryptFinishHash(hash.get(), PUCHAR(digest.data()), 32, 0))) return {};
  return digest;
}

using Store = NullOr<HCERTSTORE, [](HCERTSTORE h) { crypt32()->CertCloseStore(h, 0); }>;
using Message = NullOr<HCRYPTMSG, [](HCRYPTMSG h) { crypt32()->CryptMsgClose(h); }>;
using Certificate =
    NullOr<PCCERT_CONTEXT, [](PCCERT_CONTEXT h) { crypt32()->CertFreeCertificateContext(h); }>;

// Lower case, high half first: the byte 0xA5 becomes "a5", and a 32-byte digest 64 characters.
// Certificate hashes are compared as such strings, so the case must stay the same throughout.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Hashes the whole encoded certificate, so a renewed certificate of the same signer gets another
// value. Returns an empty string on failure, which callers must not take for a hash.
std::string certificateHash(PCCERT_CONTEXT cert) {
  unsigned char digest[32];
  DWORD size = sizeof digest;
  if (!crypt32()->CryptHashCertificate2(BCRYPT_SHA256_ALGORITHM, 0, nullptr, cert->pbCertEncoded,
                                        cert->cbCertEncoded, digest, &size) ||
      size != sizeof digest) {
    return "";
  }
  return hex(digest, size);
}

// The chain that WinVerifyTrust built for the first signer, its certificate first.
std::vector<std::string> verifiedChain(HANDLE state) {
  std::vector<std::string> chain;
  // This data belongs to the verification state and goes with it; only the copied hash strings
  // outlive the close call.
  CRYPT_PROVIDER_DATA* data = state ? wintrust()->WTHelperProvDataFromStateData(state) : nullptr;
  CRYPT_PROVIDER_SGNR* signer =
      data ? wintrust()->WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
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
  // The certificate returned below may outlive this store: closing with flags 0 keeps the store's
  // memory until the contexts taken from it are freed.
  Owned<Store> store;
  Owned<Message> msg;
  DWORD encoding = 0, content = 0, format = 0;
  if (!crypt32()->CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(),
                                   CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                   CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format,
                                   store.put(), msg.put(), nullptr)) {
    return {};
  }
  // Asked twice: first with no buffer to learn the size, then for the data.
  DWORD size = 0;
  if (!crypt32()->CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) return {};
  std::vector<unsigned char> buffer(size);
  if (!crypt32()->CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size))
    return {};
  // The issuer and serial number are pointers into `buffer`, so it must live until the search
  // below is done.
  const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = info->Issuer;
  wanted.SerialNumber = info->SerialNumber;
  // The signature names its signer by issuer and serial number, and this search compares just
  // those two fields of `wanted`. No match gives an empty owner.
  return Owned<Certificate>(
      crypt32()->CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                            CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
}

}  // namespace

// Three answers: true for a good signature, false for a wrong one or an unusable key, nothing when
// the check itself could not be made. Callers must keep the last apart from false.
std::optional<bool> WindowsPlatform::verifyEcdsaP256(const std::string& publicKey,
                                                     const std::string& message,
                                                     const std::string& signature) {
  // Both are raw pairs of 32-byte big-endian numbers: X and Y for the key, r and s for the
  // signature. A DER signature or a key with a leading 0x04 byte (65 bytes) is refused here.
  if (publicKey.size() != 64 || signature.size() != 64) return false;
  const std::string digest =
      sha256([&](auto add) { return add(message.data(), ULONG(message.size())); });
  if (digest.empty()) return std::nullopt;
  Owned<Algorithm> alg;
  if (!ok(bcrypt()->BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr,
                                                0))) {
    return std::nullopt;
  }
  // CNG wants the header directly followed by X and Y: 8 + 64 = 72 bytes. The 32 in the header is
  // the length of one coordinate, not of the key.
  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, publicKey.data(), 64);
  Owned<Key> key;
  if (!ok(bcrypt()->BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.put(),
                                        blob.data(), ULONG(blob.size()), 0))) {
    return false;  // not a point of the curve: no key of ours
  }
  // CNG checks the signature against the digest, not the message, so the SHA-256 above has to
  // match what the signing side used.
  const NTSTATUS status =
      bcrypt()->BCryptVerifySignature(key.get(), nullptr, PUCHAR(digest.data()), 32,
                                      PUCHAR(const_cast<char*>(signature.data())), 64, 0);
  if (ok(status)) return true;
  if (status == NTSTATUS(0xC000A000L)) return false;  // STATUS_INVALID_SIGNATURE
  return std::nullopt;
}

// Gives 64 lower-case hex digits, or nothing when opening, reading or hashing fails. Sharing only
// reading keeps others from opening the file to write while it is hashed; a file already open for
// writing fails to open here.
std::optional<std::string> WindowsPlatform::sha256File(const std::string& path) {
  OwnedFile file(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) return std::nullopt;
  const std::string digest = sha256([&](auto add) {
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file.get(), buffer.data(), DWORD(buffer.size()), &got, nullptr)) return false;
      // A successful read of 0 bytes is the end of the file. A file of 600 KiB arrives as 256, 256
      // and 88 KiB, then 0.
      if (got == 0) return true;
      if (!add(buffer.data(), got)) return false;
    }
  });
  if (digest.empty()) return std::nullopt;
  return hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Two separate looks at the file are combined: Windows' verdict on it, and the signer read from
// its embedded signature. The state is decided only at the end, from both.
CodeSignature WindowsPlatform::codeSignature(const std::string& path) {
  CodeSignature result;
  if (wintrust() == nullptr || crypt32() == nullptr) {
    result.detail = "wintrust.dll or crypt32.dll could not be loaded from the system folder";
    return result;  // unknown: the check could not be made
  }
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
  // Anything the chain building would fetch by URL comes from the local cache only, so the check
  // does not wait for the network.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // INVALID_HANDLE_VALUE as the window says that no user is there to ask. 0 means accepted; any
  // other value is the reason for refusal.
  const LONG trust =
      wintrust()->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // Must come before the close call below, which frees the state that the chain is read from.
  if (trust == 0) result.chain = verifiedChain(data.hWVTStateData);
  // Each verify call needs its close call, also after a refusal, or the state leaks.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  wintrust()->WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  char code[16];
  wsprintfA(code, "0x%08lX", static_cast<unsigned long>(trust));
  result.detail = std::string("WinVerifyTrust ") + code;
  // Read whatever the verdict was, so a refused file can still show a publisher and subject. Those
  // fields prove nothing unless the state is valid.
  Owned<Certificate> cert = signer(wide);
  if (cert) {
    result.publisher = certificateHash(cert.get());
    const CERT_INFO* info = cert.get()->pCertInfo;
    // The encoded name in full, as hex; `subject` below is only the display text, which different
    // names can share.
    result.subjectName = hex(info->Subject.pbData, info->Subject.cbData);
    result.issuedAt =
        (std::uint64_t(info->NotBefore.dwHighDateTime) << 32) | info->NotBefore.dwLowDateTime;
    wchar_t name[256] = {};
    crypt32()->CertGetNameStringW(cert.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                                  DWORD(std::size(name)));
    result.subject = narrow(name, wcslen(name));
  }
  // Acceptance alone is not enough: with `trust` 0 but no certificate hash, control falls through
  // to invalid, because 0 is none of the codes that the next branch accepts.
  if (trust == 0 && !result.publisher.empty()) {
    result.state = SignatureState::valid;
    // The chain belongs to the signer named above, or it is no chain of it.
    if (result.chain.empty() || result.chain.front() != result.publisher) result.chain.clear();
  } else if (!cert &&
             (trust == LONG(TRUST_E_NOSIGNATURE) || trust == LONG(TRUST_E_SUBJECT_FORM_UNKNOWN) ||
              trust == LONG(TRUST_E_PROVIDER_UNKNOWN))) {
    // Unsigned needs both looks to agree. If a signer was found, even a "no signature" code ends
    // as invalid.
    result.state = SignatureState::none;
  } else {
    result.state = SignatureState::invalid;
  }
  return result;
}

// Asking for 0 bytes gives an empty string, not a failure; test the optional, not the length.
std::optional<std::string> WindowsPlatform::randomBytes(std::size_t count) {
  // RtlGenRandom (advapi32, loaded at the start anyway): the system's
  // generator that CNG's default one draws on too, without loading bcrypt.dll
  // at a start.
  std::string bytes(count, '\0');
  // Beyond this the cast to ULONG would wrap: 0x100000001 would fill one byte and leave the rest
  // zero.
  if (count > 0xFFFFFFFFu) return std::nullopt;
  if (!RtlGenRandom(bytes.data(), ULONG(count))) return std::nullopt;
  return bytes;
}

}  // namespace velmo
