/*
 * Tests the sealed discovery packets that peers exchange, from the plain message bytes up to the
 * finished packet. Valid messages of each kind are sealed by one key and opened by another, and
 * exact byte layouts are pinned so that the wire format can't drift unnoticed. The rest is
 * refusal: packets changed in one place, messages with broken contents, and other traffic that
 * must not be mistaken for this protocol.
 */
#include <gtest/gtest.h>

#include "zolva/base/hex.hpp"
#include "zolva/net/disco.hpp"
#include "zolva/net/stun.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::disco;
namespace asio = boost::asio;

namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddr ip(const char* addr, unsigned short port) { return IpAddr(asio::ip::make_address(addr), port); }

// Fresh random keys for each test. Alice sends, Bob receives, and Carol is the outsider whose
// packets or keys must not work between them.
struct Keys {
  SecretKey alice = SecretKey::generate();
  SecretKey bob = SecretKey::generate();
  SecretKey carol = SecretKey::generate();
};

std::vector<Message> sample_messages() {
  std::vector<IpAddr> many;
  // Fills the list to exactly the allowed maximum, with IPv6 at even and IPv4 at odd positions.
  // The index doubles as the port, so a swapped or lost entry shows up in the comparison.
  for (unsigned short i = 0; i < kMaxCandidates; ++i) many.push_back(ip(i % 2 ? "10.0.0.1" : "2001:db8::1", i));
  return {
      Ping{new_tx_id()},
      Pong{new_tx_id(), ip("203.0.113.5", 41641)},
      Pong{new_tx_id(), ip("2001:db8::7", 1)},
      CallMeMaybe{},
      CallMeMaybe{{ip("192.168.1.20", 5000), ip("198.51.100.2", 61000), ip("fe80::1", 5000)}},
      CallMeMaybe{many},
  };
}

TEST(Disco, SealedMessagesOpenForTheReceiverWithTheSendersKey) {
  Keys k;
  for (const auto& m : sample_messages()) {
    // Names the message by its position in the variant, since the loop would otherwise not tell
    // which kind failed.
    SCOPED_TRACE(m.index());
    auto packet = seal(k.alice, k.bob.public_key(), m);
    ASSERT_TRUE(packet) << packet.error().chain();
    EXPECT_TRUE(looks_like_disco(*packet));
    auto opened = open(k.bob, *packet);
    ASSERT_TRUE(opened) << opened.error().chain();
    // The sender comes out of the packet itself; Bob passes in only his own secret key.
    EXPECT_EQ(opened->from, k.alice.public_key());
    EXPECT_EQ(opened->message, m);
  }
}

TEST(Disco, PacketAndMessageLayout) {
  Keys k;
  const TxId tx{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto plain = encode_message(Pong{tx, ip("203.0.113.5", 0x1234)});
  ASSERT_TRUE(plain);
  // Version 01 and type 02, the 12-byte transaction id, then family 04, the address (cb is 203, 71
  // is 113) and the port in network byte order.
  EXPECT_EQ(base::to_hex(*plain), "0102" "0102030405060708090a0b0c" "04cb007105" "1234");
  auto plain6 = encode_message(CallMeMaybe{{ip("2001:db8::1", 80)}});
  ASSERT_TRUE(plain6);
  // A candidate list has no count and no transaction id: entries follow the type directly, here
  // family 06, 16 address bytes and port 80 as 0050.
  EXPECT_EQ(base::to_hex(*plain6), "0103" "0620010db8000000000000000000000001" "0050");

  auto packet = seal(k.alice, k.bob.public_key(), Ping{tx});
  ASSERT_TRUE(packet);
  // The plain ping is 2 bytes of version and type plus a 12-byte id, so 14 bytes on top of header
  // and authentication tag.
  ASSERT_EQ(packet->size(), kHeaderSize + kMacSize + 2 + tx.size());
  EXPECT_TRUE(std::equal(kMagic.begin(), kMagic.end(), packet->begin()));
  // The sender's key sits in the clear at bytes 6 to 37, right after the magic.
  EXPECT_TRUE(std::equal(packet->begin() + 6, packet->begin() + 38, k.alice.public_key().bytes().begin()));
  // Reads the key from the header without any secret key, so the result is only a claim until the
  // packet has been opened.
  auto sender = claimed_sender(*packet);
  ASSERT_TRUE(sender);
  EXPECT_EQ(*sender, k.alice.public_key());
}

TEST(Disco, EverySealUsesAFreshNonce) {
  Keys k;
  const Message m = Ping{new_tx_id()};
  auto a = seal(k.alice, k.bob.public_key(), m);
  auto b = seal(k.alice, k.bob.public_key(), m);
  ASSERT_TRUE(a && b);
  // Bytes 38 to 61 hold the 24-byte nonce. Key pair and message are the same in both calls, so
  // only the nonce can make the packets differ.
  EXPECT_NE(Bytes(a->begin() + 38, a->begin() + 62), Bytes(b->begin() + 38, b->begin() + 62));
  EXPECT_NE(*a, *b);
}

TEST(Disco, ForgedDamagedOrMisdirectedPacketsAreRejected) {
  Keys k;
  const Message m = Pong{new_tx_id(), ip("198.51.100.9", 7000)};
  auto good = seal(k.alice, k.bob.public_key(), m);
  ASSERT_TRUE(good);
  // Copies the good packet and flips the lowest bit of one byte, so each case differs from a valid
  // packet in that single place.
  auto changed = [&](std::size_t at) {
    Bytes b = *good;
    b[at] ^= 0x01;
    return b;
  };
  // Carol seals with her own key but claims to be Alice.
  auto by_carol = seal(k.carol, k.bob.public_key(), m);
  ASSERT_TRUE(by_carol);
  Bytes impersonation = *by_carol;
  // Swaps only the claimed key; the box is still sealed with Carol's, so opening it as Alice's has
  // to fail.
  std::copy(k.alice.public_key().bytes().begin(), k.alice.public_key().bytes().end(), impersonation.begin() + 6);
  auto for_carol = seal(k.alice, k.carol.public_key(), m);
  ASSERT_TRUE(for_carol);
  Bytes not_a_point = *good;
  // The key is stored little-endian, so clearing all 32 bytes and setting the first one gives the
  // number 2.
  std::fill(not_a_point.begin() + 6, not_a_point.begin() + 38, 0);
  not_a_point[6] = 2;  // y = 2 is not on the curve

  struct Case {
    const char* name;
    Bytes packet;
  };
  // The offsets follow the layout: 10 lies in the sender key, 40 in the nonce, the tag starts
  // right after the header and the ciphertext runs to the last byte.
  const std::vector<Case> cases = {
      {"claimed sender is not the sealer", impersonation},
      {"sealed for someone else", *for_carol},
      {"ciphertext altered", changed(good->size() - 1)},
      {"tag altered", changed(kHeaderSize)},
      {"nonce altered", changed(40)},
      {"sender key altered", changed(10)},
      {"magic altered", changed(0)},
      {"cut short", Bytes(good->begin(), good->end() - 1)},
      {"only a header", Bytes(good->begin(), good->begin() + kHeaderSize)},
      {"sender key not a point", not_a_point},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(open(k.bob, c.packet));
  }
}

TEST(Disco, MalformedMessagesInsideAValidBoxAreRejected) {
  // 24 hex digits are the 12 bytes of a transaction id.
  const std::string tx(24, '0');
  struct Case {
    const char* name;
    std::string hex;
  };
  // The bytes go straight to the decoder, without sealing. Each case departs from a valid message
  // in one respect: 22 digits leave a ping id one byte short, and the last candidate has 6 of its
  // 7 bytes, lacking half the port.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no type", "01"},
      {"another version", "0201" + tx},
      {"unknown type", "0109" + tx},
      {"ping cut short", "0101" + std::string(22, '0')},
      {"ping with trailing bytes", "0101" + tx + "00"},
      {"pong without address", "0102" + tx},
      {"pong with an unknown family", "0102" + tx + "05" + "01020304" + "0001"},
      {"pong address cut short", "0102" + tx + "04" + "010203"},
      {"pong port cut short", "0102" + tx + "04" + "01020304" + "00"},
      {"pong with trailing bytes", "0102" + tx + "04" + "01020304" + "0001" + "ff"},
      {"candidate cut short", "0103" + std::string("040102030400")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = base::from_hex(c.hex);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(decode_message(*bytes));
  }
  std::string too_many = "0103";
  // The loop runs up to and including the limit, giving one entry too many; each entry is well
  // formed, so only the count can be refused.
  for (std::size_t i = 0; i <= kMaxCandidates; ++i) too_many += "040a000001" "0001";
  EXPECT_FALSE(decode_message(*base::from_hex(too_many)));

  // The sealing side refuses what the reading side would.
  Keys k;
  // One over the limit again, this time from the sending side.
  std::vector<IpAddr> over(kMaxCandidates + 1, ip("10.0.0.1", 1));
  EXPECT_FALSE(seal(k.alice, k.bob.public_key(), CallMeMaybe{over}));
}

TEST(Disco, RecognisedByItsFirstBytes) {
  Keys k;
  auto packet = seal(k.alice, k.bob.public_key(), Ping{new_tx_id()});
  ASSERT_TRUE(packet);
  // Long enough not to be turned down for its length alone, so the later magic bytes have to
  // decide.
  Bytes quic_short(80, 0x00);
  quic_short[0] = 'Z';  // a QUIC short header may start with the same byte
  struct Case {
    const char* name;
    Bytes packet;
    bool disco;
  };
  // The last case shows that a matching start is not enough: a packet holding nothing but the
  // magic is turned down too.
  const std::vector<Case> cases = {
      {"disco", *packet, true},
      {"STUN", stun::encode_binding_request(stun::new_tx_id()), false},
      {"QUIC short header with the same first byte", quic_short, false},
      {"magic alone", Bytes(kMagic.begin(), kMagic.end()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_disco(c.packet), c.disco);
  }
}

}  // namespace
