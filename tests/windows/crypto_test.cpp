// Crypto and signatures, for real: CNG's signature check and digest, and what
// WinVerifyTrust makes of a file.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/windows_platform.h"
#include "test_support.h"

namespace {

// Checks signatures, random bytes, file digests and program signatures of the Windows platform
// against values made elsewhere or fixed by a standard. bytes() turns pairs of hex digits into raw
// bytes for the key and signature, which are built before the tests run. The signature test first
// shows that the untouched set verifies, then changes one part at a time, so each refusal has a
// single cause.
std::string bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Made with OpenSSL: a P-256 key's public point X||Y, and its signature r||s
// of the message (taken out of the DER that `openssl dgst -sign` writes).
const std::string key = bytes(
    "e6a5a097e6cf30ebd84951dfa92aeb07465b10e5954aea33c0097e720ffc1537"
    "637fa4198628d609f4ac6cc14fcd39c2a285a0f3da299c36c1e1cf4b6ac69d51");
const std::string signature = bytes(
    "0f877f20e401f632a244cfa62486cf98d47ea9c622ee59a9396dcf222e8367c9"
    "7c183132f80fa0ae8ab1f61b77271699b161e4eba126c7116ce735026e535ec1");
const std::string message = "version=10.87\n";

TEST(Crypto, CngVerifiesAnOpenSslSignatureAndNothingElse) {
  velmo::WindowsPlatform win;
  EXPECT_EQ(win.verifyEcdsaP256(key, message, signature), true);
  std::string changed = message;
  // Turns "version=10.87" into "version=19.87": the same length, one character apart.
  changed[9] = '9';
  EXPECT_EQ(win.verifyEcdsaP256(key, changed, signature), false);
  std::string otherSignature = signature;
  // Byte 40 lies in the second half of the 64, so it is s that changes and r stays.
  otherSignature[40] ^= 1;
  EXPECT_EQ(win.verifyEcdsaP256(key, message, otherSignature), false);
  std::string notAPoint = key;
  // The last byte belongs to Y; with X kept, the changed Y no longer fits the curve.
  notAPoint[63] ^= 1;
  EXPECT_EQ(win.verifyEcdsaP256(notAPoint, message, signature), false);
  // 63 bytes instead of 64: a key of the wrong length is refused as well.
  EXPECT_EQ(win.verifyEcdsaP256(key.substr(1), message, signature), false);
}

TEST(Crypto, RandomBytesComeFromTheSystemsGenerator) {
  velmo::WindowsPlatform win;
  const std::optional<std::string> first = win.randomBytes(32), second = win.randomBytes(32);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_NE(*first, *second);
  // Catches a buffer that is handed back without having been filled.
  EXPECT_NE(*first, std::string(32, '\0'));
}

TEST(Crypto, TheDigestOfAFileIsItsSha256InLowercaseHex) {
  velmo::WindowsPlatform win;
  velmo::wintest::TempFolder folder("digest");
  const std::string path = folder / "setup.exe";
  ASSERT_FALSE(win.writeNewFile(path, "abc").error);
  EXPECT_EQ(win.sha256File(path),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(win.writeNewFile(folder / "empty", "").error);
  EXPECT_EQ(win.sha256File(folder / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(win.sha256File(folder / "missing"), std::nullopt);
}

TEST(Crypto, AnUnsignedProgramHasNoSignatureAndAMissingOneCannotBeChecked) {
  velmo::WindowsPlatform win;
  const velmo::CodeSignature own = win.codeSignature(win.exePath());
  EXPECT_EQ(own.state, velmo::SignatureState::none) << own.detail;
  EXPECT_EQ(own.publisher, "");
  velmo::wintest::TempFolder folder("signature");
  EXPECT_EQ(win.codeSignature(folder / "missing.exe").state, velmo::SignatureState::unknown);
  ASSERT_FALSE(win.writeNewFile(folder / "text.exe", "not a program").error);
  // Just what it must not be is asked here, as the file is no program at all.
  EXPECT_NE(win.codeSignature(folder / "text.exe").state, velmo::SignatureState::valid);
}

}  // namespace
