/*
 * Checks the relay's wire protocol without a socket: how frames are encoded and decoded, how a
 * client proves it holds its key, and which text counts as UTF-8. Good frames go out through
 * encode and back through decode, are compared with hex written by hand, and are cut short, while
 * a table of broken frames must be refused. The proof tests sign a challenge with make_proof or
 * directly with libsodium and pass the result to verify_proof. The tests share one key pair,
 * generated on first use, and otherwise stand alone.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "zolva/base/hex.hpp"
#include "zolva/net/relay_protocol.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::relay;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A mistyped literal marks the test as failed but does not stop it; the caller then goes on with
// an empty vector.
Bytes hex(std::string_view text) {
  auto b = base::from_hex(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(Bytes{});
}

// N appears only in the return type, so callers must spell it out, as in filled<32>(0xab).
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The key is random in each run, so expected bytes that depend on it have to be computed from it
// and cannot be written as literals.
const SecretKey& alice() {
  static const SecretKey k = SecretKey::generate();
  return k;
}

// Feeds both the round trip and the truncation test, so a frame type missing here is missing from
// both. The values sit at the edges: an empty reason, one of exactly kMaxReasonSize bytes that
// must survive uncut, a one-byte payload, a very large one, and reasons with multi-byte
// characters.
std::vector<Frame> sample_frames() {
  return {
      ServerChallenge{filled<32>(0xab)},
      make_proof(alice(), filled<32>(0x01)),
      Accepted{},
      Refused{""},
      Refused{"relay full"},
      Refused{std::string(kMaxReasonSize, 'x')},
      SendDatagram{filled<32>(0x11), Bytes{0x42}},
      SendDatagram{filled<32>(0x11), Bytes(65000, 0x5a)},
      DatagramFrom{filled<32>(0x22), Bytes{1, 2, 3}},
      PeerNotConnected{filled<32>(0x33)},
      Ping{filled<8>(0x44)},
      Pong{filled<8>(0x55)},
      Close{"replaced by a newer connection"},
      Close{"größer — ☃"},
  };
}

TEST(RelayProtocol, EveryFrameRoundTrips) {
  for (const auto& f : sample_frames()) {
    SCOPED_TRACE(frame_name(encode(f)[0]));
    auto d = decode(encode(f));
    ASSERT_TRUE(d) << d.error().chain();
    EXPECT_EQ(*d, f);
  }
}

// The bytes on the wire, as documented in relay_protocol.hpp.
TEST(RelayProtocol, FramesHaveTheDocumentedLayout) {
  const auto key = filled<32>(0x11);
  // The key's 32 bytes of 0x11 written as hex, two digits to a byte.
  const std::string k64(64, '1');
  struct Case {
    Frame frame;
    std::string hex;
  };
  // The first byte is the frame's type. Reasons and payloads carry no length of their own but run
  // to the end of the frame: Refused{"no"} is 04, then 6e 6f. A challenge has its version as
  // second byte, hence 0102 by default and 0101 when version 1 is set.
  const std::vector<Case> cases = {
      {ServerChallenge{filled<32>(0xab)}, "0102" + repeat("ab", 32)},
      {ServerChallenge{filled<32>(0xab), 1}, "0101" + repeat("ab", 32)},
      {Accepted{}, "03"},
      {Refused{"no"}, "046e6f"},
      {SendDatagram{key, Bytes{0xde, 0xad}}, "05" + k64 + "dead"},
      {DatagramFrom{key, Bytes{0xbe, 0xef}}, "06" + k64 + "beef"},
      {PeerNotConnected{key}, "07" + k64},
      {Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, "080102030405060708"},
      {Pong{{1, 2, 3, 4, 5, 6, 7, 8}}, "090102030405060708"},
      {Close{"bye"}, "0a627965"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_hex(encode(c.frame)), c.hex);
  }
  // ClientProof: type, version, key, signature.
  const auto proof = make_proof(alice(), filled<32>(7));
  const Bytes wire = encode(Frame{proof});
  // 98 bytes in all, the key at offsets 2 to 33 and the signature from 34 on. This has to stop the
  // test on a mismatch, because the comparisons below index by these offsets.
  ASSERT_EQ(wire.size(), 1u + 1 + 32 + 64);
  EXPECT_EQ(wire[0], 0x02);
  EXPECT_EQ(wire[1], kProtocolVersion);
  EXPECT_TRUE(std::equal(wire.begin() + 2, wire.begin() + 34, alice().public_key().bytes().begin()));
  EXPECT_TRUE(std::equal(wire.begin() + 34, wire.end(), proof.signature.begin()));
  // The datagram helpers write the same bytes as the general encoder.
  EXPECT_EQ(encode_send_datagram(key, Bytes{0xde, 0xad}), encode(Frame{SendDatagram{key, Bytes{0xde, 0xad}}}));
  EXPECT_EQ(encode_datagram_from(key, Bytes{0xbe, 0xef}), encode(Frame{DatagramFrom{key, Bytes{0xbe, 0xef}}}));
}

TEST(RelayProtocol, MalformedFramesAreRejected) {
  const std::string k64(64, '1');
  // 32 bytes that are not a curve point (y = 2 has no x on the curve).
  const std::string not_a_point = "02" + std::string(62, '0');
  const std::string sig(128, '0');
  struct Case {
    const char* name;
    std::string hex;
  };
  // Lengths here are in hex digits, so 62 digits make 31 bytes, one short of a key. The overlong
  // reason is kMaxReasonSize + 1 bytes of 0x66, plain ASCII, so that its length alone is at fault.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"type zero", "00"},
      {"unknown type", "0b"},
      {"type 0xff", "ff0102"},
      {"challenge of another version", "0103" + k64},
      {"challenge of version zero", "0100" + k64},
      {"challenge cut short", "0101" + std::string(62, '1')},
      {"challenge too long", "0101" + k64 + "00"},
      {"proof of another version", "0203" + k64 + sig},
      {"proof cut short", "0201" + k64 + std::string(126, '0')},
      {"proof with a key that is not a point", "0201" + not_a_point + sig},
      {"accepted with a body", "0300"},
      {"refused reason not UTF-8", "04c328"},
      {"refused reason too long", "04" + std::string(2 * (kMaxReasonSize + 1), '6')},
      {"datagram without payload", "05" + k64},
      {"datagram key cut short", "05" + std::string(40, '1')},
      {"datagram from without payload", "06" + k64},
      {"not-connected notice too long", "07" + k64 + "00"},
      {"not-connected notice too short", "07" + std::string(62, '1')},
      {"ping too short", "0801020304050607"},
      {"ping too long", "08010203040506070809"},
      {"pong too short", "09"},
      {"close reason with a lone surrogate", "0aeda080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decode(hex(c.hex));
    ASSERT_FALSE(d);
    // Only the common prefix is compared, not which rule refused the frame.
    EXPECT_TRUE(d.error().message().starts_with("protocol error")) << d.error().message();
  }
}

// Every cut of a valid frame either decodes (variable-length bodies) or fails cleanly.
TEST(RelayProtocol, TruncatedFramesNeverDecodeAsFixedSizeOnes) {
  for (const auto& f : sample_frames()) {
    const Bytes wire = encode(f);
    // A shorter reason or payload can be a valid frame in itself, so for these types the cuts are
    // decoded but the outcome is left open.
    const bool variable = std::holds_alternative<Refused>(f) || std::holds_alternative<Close>(f) ||
                          std::holds_alternative<SendDatagram>(f) || std::holds_alternative<DatagramFrom>(f);
    // The full length is left out, since that would be the valid frame. The cap of 200 spares the
    // 65000-byte datagram thousands of rounds and still covers each cut of the longest fixed-size
    // frame, the 98-byte proof.
    for (std::size_t n = 0; n < std::min<std::size_t>(wire.size(), 200); ++n) {
      auto d = decode(std::span<const std::uint8_t>(wire.data(), n));
      if (!variable) EXPECT_FALSE(d) << frame_name(wire[0]) << " cut to " << n;
    }
  }
}

TEST(RelayProtocol, OverlongReasonsAreCutAtACharacterBoundary) {
  std::string reason;
  while (reason.size() < 300) reason += "é";  // two bytes each
  // With the x at offset 0, the two-byte characters start at 1, 3, 5 and so on, so a cut after an
  // even number of bytes would split one.
  reason = "x" + reason;                       // so the cut falls inside a character
  // The encoder shortens a long reason, whereas the decoder refuses one that is too long or not
  // UTF-8. Half a character left at the end would therefore make this decode fail.
  auto d = decode(encode(Frame{Close{reason}}));
  ASSERT_TRUE(d) << d.error().chain();
  const auto& got = std::get<Close>(*d).reason;
  EXPECT_LE(got.size(), kMaxReasonSize);
  EXPECT_TRUE(reason.starts_with(got));
}

TEST(RelayProtocol, ProofVerifiesOnlyForItsKeyChallengeAndPurpose) {
  const auto challenge = new_challenge();
  const auto proof = make_proof(alice(), challenge);
  EXPECT_TRUE(verify_proof(proof, challenge));
  EXPECT_NE(new_challenge(), challenge);

  const auto mallory = SecretKey::generate();
  // Names one key but carries the signature of another, over the right challenge.
  ClientProof claimed{alice().public_key(), make_proof(mallory, challenge).signature};
  EXPECT_FALSE(verify_proof(claimed, challenge)) << "a signature by another key";
  EXPECT_FALSE(verify_proof(proof, new_challenge())) << "a replayed proof";

  // A signature of the bare challenge (without our label) must not pass.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // Rebuilds the key pair in libsodium's form from the seed, so that the test can sign messages
  // make_proof would never produce.
  crypto_sign_seed_keypair(pk.data(), sk.data(), alice().seed().data());
  ClientProof bare{alice().public_key(), {}};
  crypto_sign_detached(bare.signature.data(), nullptr, challenge.data(), challenge.size(), sk.data());
  EXPECT_FALSE(verify_proof(bare, challenge));
  // And what we sign is exactly the label, the challenge and the (here empty) binding.
  ClientProof labelled{alice().public_key(), {}};
  const auto msg = proof_message(challenge);
  // The last 1 is the byte that an empty binding adds to the message.
  ASSERT_EQ(msg.size(), kProofLabel.size() + challenge.size() + 1);
  crypto_sign_detached(labelled.signature.data(), nullptr, msg.data(), msg.size(), sk.data());
  // Also shows that signing by hand works, so the refusal of the bare challenge above is due to
  // its message and not to the way it was signed.
  EXPECT_TRUE(verify_proof(labelled, challenge));
  // The proof of the older version, the label and challenge alone, is refused.
  Bytes old(std::string_view("zolva-relay-proof-v1").begin(), std::string_view("zolva-relay-proof-v1").end());
  old.insert(old.end(), challenge.begin(), challenge.end());
  ClientProof v1{alice().public_key(), {}, 1};
  crypto_sign_detached(v1.signature.data(), nullptr, old.data(), old.size(), sk.data());
  EXPECT_FALSE(verify_proof(v1, challenge));
}

// A proof made on one TLS connection does not pass on another: a relay the node visits cannot
// forward the node's answer to another relay's challenge and be taken there for the node.
TEST(RelayProtocol, ProofIsBoundToItsConnection) {
  const auto challenge = new_challenge();
  std::array<std::uint8_t, kTlsBindingSize> mine{}, theirs{};
  randombytes_buf(mine.data(), mine.size());
  randombytes_buf(theirs.data(), theirs.size());
  // The challenge stays the same throughout, which leaves the binding as the only difference
  // between the checks below.
  const auto proof = make_proof(alice(), challenge, mine);
  EXPECT_TRUE(verify_proof(proof, challenge, mine));
  EXPECT_FALSE(verify_proof(proof, challenge, theirs)) << "another connection's binding";
  EXPECT_FALSE(verify_proof(proof, challenge)) << "no binding where one was signed";
  EXPECT_FALSE(verify_proof(make_proof(alice(), challenge), challenge, mine)) << "an unbound proof over TLS";
}

TEST(RelayProtocol, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The refused forms are well-shaped bit patterns with forbidden values as well as broken ones:
  // ed a0 80 would decode to U+D800, and f4 90 80 80 to U+110000, one past the last code point.
  const std::vector<Case> cases = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},                // é
      {"\xe2\x98\x83", true},            // ☃
      {"\xf0\x9f\x98\x80", true},        // 😀
      {"\xc0\x80", false},               // overlong NUL
      {"\xe0\x80\xaf", false},           // overlong '/'
      {"\xed\xa0\x80", false},           // surrogate
      {"\xf4\x90\x80\x80", false},       // beyond U+10FFFF
      {"\xc3", false},                   // cut short
      {"\x80", false},                   // stray continuation
      {"\xf8\x88\x80\x80\x80", false},   // five-byte form
  };
  for (const auto& c : cases) {
    // A failure prints the bytes as hex, since the invalid texts could not be shown as they are.
    EXPECT_EQ(is_utf8(c.text), c.valid) << base::to_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
  }
}

}  // namespace
