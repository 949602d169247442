/*
 * Checks the ChaCha20-Poly1305 functions against a published example, then by round trips, altered
 * input and wrong lengths, and checks the Base64 helpers with fixed pairs. The two hex helpers
 * turn the example's digits into byte strings and back. Randomly made keys and nonces are compared
 * only by size, round trip or inequality, as their values differ from run to run.
 */
#include <gtest/gtest.h>

#include "api/crypto.hpp"

namespace zelvorn::api {
namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  // Takes two digits per byte, so "0700" gives the bytes 7 and 0. The condition i + 1 < size
  // leaves out a single last digit and also copes with an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::string to_hex(const std::string& bytes) {
  std::string out;
  // Reading the byte as unsigned keeps 0xd3 at 211, printed as "d3", even where plain char is
  // signed.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The AEAD example of RFC 8439, section 2.8.2.
TEST(ChaCha20Poly1305, MatchesTheRfcExample) {
  std::string key = from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = from_hex("070000004041424344454647");
  std::string aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto sealed = encrypt_chacha20_poly1305(key, plain, nonce, aad);
  // The sealed text is the ciphertext, as long as the plain text, followed by the 16-byte tag.
  // That is why substr(plain.size()) below yields exactly the tag.
  ASSERT_EQ(sealed.size(), plain.size() + TAG_SIZE);
  EXPECT_EQ(to_hex(sealed.substr(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(to_hex(sealed.substr(plain.size())), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(decrypt_chacha20_poly1305(key, nonce, sealed, aad), plain);
}

TEST(ChaCha20Poly1305, RoundTripWithoutAssociatedData) {
  auto key = generate_key();
  auto nonce = generate_nonce();
  auto sealed = encrypt_chacha20_poly1305(key, R"({"a":1})", nonce);
  EXPECT_EQ(decrypt_chacha20_poly1305(key, nonce, sealed), R"({"a":1})");
  EXPECT_EQ(decrypt_chacha20_poly1305(key, nonce, encrypt_chacha20_poly1305(key, "", nonce)), "");
}

TEST(ChaCha20Poly1305, TamperingIsDetected) {
  auto key = generate_key();
  auto nonce = generate_nonce();
  auto sealed = encrypt_chacha20_poly1305(key, "secret message", nonce);
  // The first byte belongs to the ciphertext and the last to the tag, so both parts are covered.
  // XOR with 1 flips one bit, which guarantees a changed byte.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[i] ^= 1;
    EXPECT_THROW(decrypt_chacha20_poly1305(key, nonce, bad), InvalidTag) << "byte " << i;
  }
  EXPECT_THROW(decrypt_chacha20_poly1305(generate_key(), nonce, sealed), InvalidTag);
  EXPECT_THROW(decrypt_chacha20_poly1305(key, generate_nonce(), sealed), InvalidTag);
  // Five bytes cannot even hold the tag; this must end as InvalidTag too, not as a read past the
  // end.
  EXPECT_THROW(decrypt_chacha20_poly1305(key, nonce, "short"), InvalidTag);
}

TEST(ChaCha20Poly1305, LengthsAreValidated) {
  // FAIL() returns from this lambda only, so a missing exception in one check does not stop the
  // next.
  auto check = [](auto&& call, const std::string& message) {
    try {
      call();
      FAIL() << "no failure for " << message;
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  check([] { encrypt_chacha20_poly1305(std::string(16, 'k'), "x", generate_nonce()); },
        "Invalid key length 16. Expected 32.");
  // "x" is also too short to hold a tag, so the expected message shows that the nonce length is
  // checked before the data.
  check([] { decrypt_chacha20_poly1305(generate_key(), std::string(8, 'n'), "x"); },
        "Invalid nonce length 8. Expected 12.");
}

TEST(KeyMaterial, SizesRandomnessAndBase64) {
  auto [key, key_b64] = generate_key_base64();
  auto [nonce, nonce_b64] = generate_nonce_base64();
  EXPECT_EQ(key.size(), KEY_SIZE);
  EXPECT_EQ(nonce.size(), NONCE_SIZE);
  EXPECT_EQ(base64_decode(key_b64), key);
  EXPECT_EQ(base64_decode(nonce_b64), nonce);
  // 12 bytes are four groups of three, each written as four characters: 16 in total, without
  // padding.
  EXPECT_EQ(nonce_b64.size(), 16u);
  EXPECT_NE(generate_key(), generate_key());
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The lengths 0 to 3 cover each padding case. The bytes fb ff split into the values 62, 63 and
  // 60, which brings in "+" and "/", the two characters where the URL variant differs.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base64_encode(plain), text);
    EXPECT_EQ(base64_decode(text), plain);
  }
  // In order: padding left out, data after padding, a character outside the alphabet, and a
  // trailing newline, which a lenient decoder would skip.
  for (const char* bad : {"Zg", "Zg=a", "Z!==", "Zm9v\n"}) EXPECT_THROW(base64_decode(bad), InvalidValue) << bad;
}

}  // namespace
}  // namespace zelvorn::api
