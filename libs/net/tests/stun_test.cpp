/*
 * Exercises the STUN codec and the client built on it, all in memory. The codec tests feed the
 * decoders with published samples, the encoders' own output and packets assembled by hand. The
 * client tests catch outgoing requests in `sent`, take the transaction id from the first one, and
 * pass an answer to handle_packet while the same thread steps the io_context that runs the query.
 * An answer counts only if it is intact and both its transaction and its sender match; otherwise
 * the query goes on until it gives up.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "zolva/base/async.hpp"
#include "zolva/net/disco.hpp"
#include "zolva/net/stun.hpp"

using namespace zolva;
using namespace zolva::net;
using namespace zolva::net::stun;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

IpAddr ip(const char* addr, unsigned short port) { return IpAddr(asio::ip::make_address(addr), port); }

// RFC 5769 section 2.2 and 2.3: sample responses (with SOFTWARE, MESSAGE-INTEGRITY and
// FINGERPRINT) for 192.0.2.1:32853 and 2001:db8:1234:5678:11:2233:4455:6677, same port.
const Bytes kSampleV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// An IPv6 address is XORed with the cookie and the transaction id, an IPv4 address with the cookie
// alone, so this sample also checks that the id enters the calculation.
const Bytes kSampleV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

TEST(Stun, ReadsTheReferenceSampleResponses) {
  // Bytes 8 to 19 of both samples. The port is XORed with the top half of the cookie: 0xa147 ^
  // 0x2112 is 0x8055, or 32853.
  const TxId tx{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct Case {
    const Bytes* packet;
    IpAddr want;
  };
  for (const auto& c : {Case{&kSampleV4, ip("192.0.2.1", 32853)},
                        Case{&kSampleV6, ip("2001:db8:1234:5678:11:2233:4455:6677", 32853)}}) {
    SCOPED_TRACE(format_ip(c.want));
    ASSERT_TRUE(looks_like_stun(*c.packet));
    auto r = decode_binding_response(*c.packet);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->tx_id, tx);
    EXPECT_EQ(r->mapped, c.want);
  }
}

TEST(Stun, RequestAndResponseRoundTrip) {
  const TxId tx = new_tx_id();
  const Bytes req = encode_binding_request(tx);
  // A request carries no attributes, so it is exactly one header long.
  ASSERT_EQ(req.size(), kHeaderSize);
  EXPECT_TRUE(looks_like_stun(req));
  auto got = decode_binding_request(req);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->tx_id, tx);

  // `seen` is the address the server encodes and `want` what the client reads back. They differ
  // only for an IPv4-mapped IPv6 address, which must arrive as plain IPv4.
  struct Case {
    IpAddr seen;
    IpAddr want;
  };
  for (const auto& c : {Case{ip("127.0.0.1", 40000), ip("127.0.0.1", 40000)},
                        Case{ip("203.0.113.9", 1), ip("203.0.113.9", 1)},
                        Case{ip("2001:db8::42", 65535), ip("2001:db8::42", 65535)},
                        // What a dual-stack socket reports for an IPv4 client.
                        Case{ip("::ffff:198.51.100.7", 5000), ip("198.51.100.7", 5000)}}) {
    SCOPED_TRACE(format_ip(c.seen));
    const Bytes res = encode_binding_response(tx, c.seen);
    EXPECT_TRUE(looks_like_stun(res));
    auto r = decode_binding_response(res);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->tx_id, tx);
    EXPECT_EQ(r->mapped, c.want);
  }
}

// A response with the given attributes (type, value) and a correct length field.
Bytes response(std::uint16_t type, const TxId& tx, const std::vector<std::pair<std::uint16_t, Bytes>>& attrs) {
  // The two zeros hold the place of the length, filled in at the end; the four bytes after them
  // are the magic cookie.
  Bytes out{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0, 0x21, 0x12, 0xa4, 0x42};
  out.insert(out.end(), tx.begin(), tx.end());
  for (const auto& [t, v] : attrs) {
    out.push_back(static_cast<std::uint8_t>(t >> 8));
    out.push_back(static_cast<std::uint8_t>(t));
    // An attribute states the size of its value without the padding that brings the message to a
    // multiple of four.
    out.push_back(static_cast<std::uint8_t>(v.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    while (out.size() % 4) out.push_back(0);
  }
  // The length leaves out the 20-byte header but counts the padding. One attribute with an 8-byte
  // value makes 32 bytes in all, so the field says 12.
  out[2] = static_cast<std::uint8_t>((out.size() - 20) >> 8);
  out[3] = static_cast<std::uint8_t>(out.size() - 20);
  return out;
}

TEST(Stun, MappedAddressIsAcceptedAndXorMappedPreferred) {
  const TxId tx = new_tx_id();
  // A zero byte, the family (1 for IPv4), the port 0x1f90 and the address, none of it XORed.
  const Bytes plain_v4{0, 0x01, 0x1f, 0x90, 10, 1, 2, 3};  // 10.1.2.3:8080
  auto only_plain = decode_binding_response(response(0x0101, tx, {{0x0001, plain_v4}}));
  ASSERT_TRUE(only_plain) << only_plain.error().chain();
  EXPECT_EQ(only_plain->mapped, ip("10.1.2.3", 8080));

  // The address value lies at bytes 24 to 31: 20 bytes of header, 4 of attribute type and length,
  // then 8 of value.
  const Bytes xored = encode_binding_response(tx, ip("192.0.2.50", 4242));
  // The XOR-MAPPED-ADDRESS attribute of our own response, next to a different plain address.
  const Bytes xor_value(xored.begin() + 24, xored.begin() + 32);
  auto both = decode_binding_response(response(0x0101, tx, {{0x0001, plain_v4}, {0x0020, xor_value}}));
  ASSERT_TRUE(both) << both.error().chain();
  EXPECT_EQ(both->mapped, ip("192.0.2.50", 4242));
}

TEST(Stun, ErrorResponseReportsItsCodeAndReason) {
  const TxId tx = new_tx_id();
  // A well-formed error response still decodes to a failure, whose message carries the server's
  // code and reason.
  auto r = decode_binding_response(encode_binding_error(tx, 400, "Bad Request"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "STUN error 400: Bad Request");
}

TEST(Stun, MalformedMessagesAreRejected) {
  const TxId tx = new_tx_id();
  const Bytes good = encode_binding_response(tx, ip("192.0.2.1", 1000));
  // Returns a copy of the valid response with one byte replaced, so the cases do not affect each
  // other.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes overrun = response(0x0101, tx, {{0x0020, Bytes{0, 1, 0, 0}}});
  // The attribute header fills bytes 20 to 23, and byte 23 is the low byte of its length. It now
  // says 40 where only 4 bytes follow.
  overrun[23] = 40;  // the attribute claims more bytes than the message has
  struct Case {
    const char* name;
    Bytes packet;
  };
  // Several rows change a single thing in the valid response. Byte 0 gets a bit that STUN keeps at
  // zero, byte 4 is the first of the cookie, and byte 3 claims four bytes more than there are.
  // Byte 28 is the first of the address: flipping one bit there still leaves a readable address,
  // so only the fingerprint reveals the damage.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header cut short", Bytes(good.begin(), good.begin() + 19)},
      {"top bits set", with(0, 0x41)},
      {"wrong magic cookie", with(4, 0x22)},
      {"length field too long", with(3, static_cast<std::uint8_t>(good[3] + 4))},
      {"length not a multiple of four", Bytes(good.begin(), good.end() - 1)},
      {"fingerprint does not match", with(good.size() - 1, static_cast<std::uint8_t>(good.back() ^ 1))},
      {"address damaged under the fingerprint", with(28, static_cast<std::uint8_t>(good[28] ^ 1))},
      {"attribute overruns the message", overrun},
      {"unknown address family", response(0x0101, tx, {{0x0020, Bytes{0, 0x03, 0, 1, 1, 2, 3, 4}}})},
      {"IPv4 address of the wrong length", response(0x0101, tx, {{0x0020, Bytes{0, 0x01, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}}})},
      {"no address at all", response(0x0101, tx, {{0x8022, Bytes{'x'}}})},
      {"fingerprint not last",
       response(0x0101, tx, {{0x8028, Bytes{0, 0, 0, 0}}, {0x0020, Bytes{0, 0x01, 0, 1, 1, 2, 3, 4}}})},
      {"a request where a response belongs", encode_binding_request(tx)},
      {"an indication", response(0x0011, tx, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_binding_response(c.packet));
  }
  // The message is valid in itself; only its type is wrong for this decoder.
  EXPECT_FALSE(decode_binding_request(good)) << "a response taken for a request";
  // Long enough for a header, but without the magic cookie.
  EXPECT_FALSE(decode_binding_request(Bytes(20, 0)));
}

TEST(Stun, RecognisedByItsFirstBytesOnly) {
  const TxId tx = new_tx_id();
  auto disco_packet = disco::seal(SecretKey::generate(), SecretKey::generate().public_key(), disco::Ping{});
  ASSERT_TRUE(disco_packet);
  Bytes quic_long(1200, 0);
  // A STUN message starts with two zero bits. 0xc3 has both of them set, as in a QUIC long header,
  // and 0x41 below has only the second, as in a short one.
  quic_long[0] = 0xc3;
  Bytes quic_short(60, 0x11);
  quic_short[0] = 0x41;
  struct Case {
    const char* name;
    Bytes packet;
    bool stun;
  };
  // The last row is all zeros, so its top bits would pass; at 8 bytes it is shorter than a STUN
  // header.
  const std::vector<Case> cases = {
      {"binding request", encode_binding_request(tx), true},
      {"binding response", encode_binding_response(tx, ip("127.0.0.1", 9)), true},
      {"QUIC long header", quic_long, false},
      {"QUIC short header", quic_short, false},
      {"disco", *disco_packet, false},
      {"too short", Bytes(8, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(looks_like_stun(c.packet), c.stun);
  }
}

// The client's side against a server played by the test.
class StunClientTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Declared before `client`, whose send callback writes to it.
  std::vector<std::pair<IpAddr, Bytes>> sent;
  StunClient client{[this](const IpAddr& to, std::span<const std::uint8_t> p) {
    // The span only refers to the caller's bytes, so they are copied for the test to read later.
    sent.emplace_back(to, Bytes(p.begin(), p.end()));
  }};
  // No packet goes to this address; it is only compared with the sender given to handle_packet.
  const IpAddr server = ip("192.0.2.10", 3478);

  // Runs `query` and, once its first request is out, lets `answer` react to it.
  base::Result<IpAddr> run(StunClient::Retry retry, std::function<void()> answer) {
    std::optional<base::Result<IpAddr>> out;
    asio::co_spawn(io, client.query(server, retry), [&](std::exception_ptr, base::Result<IpAddr> r) { out = std::move(r); });
    // Runs one handler at a time, so the test can step in between the first request and the next
    // retry. It ends once the query has a result or the context runs out of work.
    while (!out && io.run_one()) {
      if (!sent.empty() && answer) {
        // Moved out and cleared before the call because `sent` stays filled: without this, the
        // answer would be given again after each later handler.
        auto a = std::move(answer);
        answer = nullptr;
        a();
      }
    }
    return std::move(*out);
  }
};

TEST_F(StunClientTest, MatchingAnswerCompletesTheQuery) {
  auto r = run({}, [&] {
    // The client picks the transaction id itself, so the test has to read it from the captured
    // request.
    const TxId tx = tx_id_of(sent[0].second);
    // True means the client took the packet as the answer to a pending query.
    EXPECT_TRUE(client.handle_packet(server, encode_binding_response(tx, ip("198.51.100.1", 6000))));
  });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, ip("198.51.100.1", 6000));
  EXPECT_EQ(sent[0].first, server);
}

TEST_F(StunClientTest, AnswersThatDoNotMatchAreIgnored) {
  // None of the answers below counts, so the query has to use up its retries; a short interval
  // keeps that quick.
  StunClient::Retry retry{10ms, 3};
  auto r = run(retry, [&] {
    const TxId tx = tx_id_of(sent[0].second);
    TxId other = tx;
    // One flipped bit makes a well-formed answer to a request that was never sent.
    other[0] ^= 1;
    EXPECT_FALSE(client.handle_packet(server, encode_binding_response(other, ip("198.51.100.1", 1))))
        << "another transaction";
    // The transaction is right, but the sender's address differs in its last number.
    EXPECT_FALSE(client.handle_packet(ip("192.0.2.11", 3478), encode_binding_response(tx, ip("198.51.100.1", 2))))
        << "another server";
    Bytes damaged = encode_binding_response(tx, ip("198.51.100.1", 3));
    // The last byte belongs to the fingerprint, which then no longer fits the message.
    damaged.back() ^= 1;
    EXPECT_FALSE(client.handle_packet(server, damaged)) << "a damaged answer";
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "STUN server 192.0.2.10:3478 did not answer");
  // Retransmissions repeat the same transaction.
  ASSERT_GE(sent.size(), 2u);
  // Because the resent request is identical, an answer to any of the copies would match.
  EXPECT_EQ(sent[0].second, sent[1].second);
}

TEST_F(StunClientTest, ErrorAnswerEndsTheQuery) {
  auto r = run({}, [&] {
    const TxId tx = tx_id_of(sent[0].second);
    // An error with the right transaction and sender still counts as the answer. The query ends at
    // once with the server's message instead of retrying until it reports no answer.
    EXPECT_TRUE(client.handle_packet(server, encode_binding_error(tx, 500, "Server Error")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "STUN error 500: Server Error");
}

}  // namespace
