/*
 * Checks Ed25519 keys: deriving a public key from a seed, generating keys, and reading them from
 * text or raw bytes. One reference key pair anchors the tests, and each accepted spelling is
 * turned back into lower-case hex and compared with it. Refused inputs are mostly small edits of
 * the same key, so each one breaks a single rule.
 */
#include <gtest/gtest.h>

#include "zolva/base/hex.hpp"
#include "zolva/net/key.hpp"

using namespace zolva::net;

namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The same public key as RFC 4648 base32 (upper case, unpadded).
constexpr const char* kPubB32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";

SecretKey rfc_key() {
  std::array<std::uint8_t, 32> seed;
  EXPECT_TRUE(zolva::base::from_hex_into(kSeedHex, seed));
  return SecretKey::from_bytes(seed);
}

}  // namespace

TEST(Keys, PublicKeyDerivedFromSeedMatchesReference) {
  EXPECT_EQ(rfc_key().public_key().to_hex(), kPubHex);
}

TEST(Keys, GeneratedKeysDiffer) {
  EXPECT_NE(SecretKey::generate().public_key(), SecretKey::generate().public_key());
}

TEST(Keys, ParseAcceptsTheTextForms) {
  std::string lower_b32 = kPubB32;
  // Case must not matter in either form, so each constant is also tried in its opposite case.
  for (auto& c : lower_b32) c = static_cast<char>(std::tolower(c));
  std::string upper_hex = kPubHex;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(c));
  for (const std::string& text :
       {std::string(kPubHex), upper_hex, std::string(kPubB32), lower_b32, std::string(kPubB32) + "===="}) {
    auto k = PublicKey::parse(text);
    ASSERT_TRUE(k) << text << ": " << k.error().chain();
    EXPECT_EQ(k->to_hex(), kPubHex) << text;
  }
}

TEST(Keys, ParseRefusesMalformedText) {
  std::string bad_trailing = kPubB32;
  // 52 base32 characters carry 260 bits, four more than a 32-byte key needs. The final 'A' stands
  // for 0 and 'B' for 1, so the key bytes stay the same and only a spare bit changes.
  bad_trailing.back() = 'B';  // sets one of the four bits past the last byte
  std::string not_a_point = std::string(63, '0') + "2";  // y = 2 is not on the curve
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {std::string(kPubHex).substr(1), "63 hex digits"},
      {std::string(kPubHex) + "0", "65 hex digits"},
      {std::string(kPubHex).replace(10, 1, "g"), "non-hex digit"},
      {std::string(kPubB32).replace(3, 1, "1"), "digit 1 is not base32"},
      {bad_trailing, "non-zero trailing bits"},
      {std::string(kPubB32) + "==", "wrong padding"},
      {not_a_point, "not an Ed25519 point"},
  };
  for (const auto& c : cases) {
    // Full padding brings 52 characters to 56, a multiple of 8, so "====" is accepted above while
    // "==" is refused here.
    auto k = PublicKey::parse(c.text);
    EXPECT_FALSE(k) << c.why;
    if (!k) {
      EXPECT_NE(k.error().message().find("invalid public key"), std::string::npos) << c.why;
    }
  }
}

TEST(Keys, FromBytesChecksLength) {
  // One byte short of the 32 that both key types need.
  std::vector<std::uint8_t> short_key(31, 1);
  EXPECT_FALSE(PublicKey::from_bytes(short_key));
  EXPECT_FALSE(SecretKey::from_bytes(std::span<const std::uint8_t>(short_key)));
}
