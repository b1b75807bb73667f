/*
 * Pins how directory replies are read and written, first as bare JSON and then as typed records
 * and endpoint addresses. Text goes through the JSON layer, which settles syntax, depth and value
 * limits; the record decoder then settles missing, null, repeated and out-of-range members. Most
 * tests are tables whose rows hold an input and either the error text or a pass flag, so the
 * wording of errors is part of what is checked. Writing is compared as exact text, and several
 * values are written and read back to show that both directions agree. Endpoint address tests
 * share one key generated per run, so their expected texts are built from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "zolva/core/directory/json.hpp"
#include "zolva/core/directory/records.hpp"

namespace dir = zolva::core::directory;
namespace json = zolva::core::directory::json;

namespace {

// Leaves out is_admin on purpose: the rows that embed this user also show that the key may be
// missing.
const char* kUser = R"({"id":"u1","email":"a@example.org","name":"Ann"})";

// Splices text rather than building a tree, so a caller can add repeated, null or unknown members.
// The extra text lands straight after the usage object and must therefore start with a comma, as
// in `,"relays":null`; an empty string adds nothing. The values 5 for max_devices and 1, 2, 3 in
// usage are checked again in DefaultsAndOptionalValuesReadAsAbsent, so change both together.
std::string me_with(const std::string& extra_members, bool with_limits = true) {
  std::string s = std::string(R"({"user":)") + kUser + R"(,"devices":[])";
  if (with_limits) {
    s += R"(,"limits":{"relay_bytes_month":0,"max_devices":5,"invites":3,)"
         R"("max_concurrent_transfers":0,"max_transfer_bytes":0})";
  }
  s += R"(,"usage":{"month":"2024-05","relay_bytes_used":1,"transfers":2,"bytes_total":3})";
  s += extra_members;
  s += "}";
  return s;
}

// The outcome of decoding as text: "ok" or the error's whole chain.
template <class T>
std::string outcome(std::string_view text) {
  // Flattening each result to a string lets one table hold successes and exact error texts for
  // different record types.
  auto r = dir::decode<T>(text);
  return r ? std::string("ok") : r.error().chain();
}

}  // namespace

// Runs each faulty text through both parse and validate, since the two must reject it with an
// identical message.
TEST(DirectoryJson, SyntaxFaultsAreNamedWithoutQuotingTheInput) {
  struct Case {
    std::string text;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {R"({"a":)", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
      {"{}{}", "trailing characters"},
      {"null null", "trailing characters"},
      {"[1,]", "syntax error"},
      {"{'a':1}", "syntax error"},
      {"\"\\ud800\"", "syntax error"},
      {"\"\xff\"", "syntax error"},
      {std::string(json::max_depth + 1, '['), "JSON nested more than"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with start position 0 can match only at the very beginning, so 0 means the message
    // starts with the prefix. Whatever follows the prefix is left free.
    EXPECT_EQ(r.error().message().rfind(c.expected_prefix, 0), 0u)
        << c.text << " gave " << r.error().message();
    // A reply that is only checked fails the same way.
    auto checked = json::validate(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().message(), r.error().message()) << c.text;
  }
  // A truncated reply that held a secret must not put the secret into the error text.
  auto r = json::parse(R"({"status":"approved","token":"s3cr3t-t0ken)");
  // The text breaks off inside the token's string, so the reader has already gone through the
  // secret's characters when it fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().find("s3cr3t"), std::string::npos) << r.error().chain();
}

// "[0,0,...]" costs two bytes a value as text and a hundred as a tree: past the value limit the
// tree is refused, while a reply that is only checked needs no tree and no such limit.
TEST(DirectoryJson, TreesHaveAValueLimitAndCheckingNeedsNone) {
  // Builds an array of n zeros: 3 gives `[0,0,0]`.
  auto zeros = [](std::size_t n) {
    std::string t = "[";
    for (std::size_t i = 0; i < n; ++i) t += i == 0 ? "0" : ",0";
    return t + "]";
  };
  // The array counts as a value too, so max_values - 1 zeros make exactly max_values and still
  // parse. One more zero, below, tips it over.
  EXPECT_TRUE(json::parse(zeros(json::max_values - 1)));
  auto over = json::parse(zeros(json::max_values));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), fmt::format("JSON holds more than {} values", json::max_values));
  EXPECT_TRUE(json::validate(zeros(json::max_values * 2)));
  // Decoding to Discarded has to avoid the tree limit just as validate does.
  EXPECT_TRUE(dir::decode<json::Discarded>(zeros(json::max_values * 2)));
  EXPECT_TRUE(json::validate(" null "));
  // The brackets balance here, so depth is the only reason to refuse: checking drops the value
  // limit but keeps the depth limit.
  EXPECT_FALSE(json::validate(std::string(json::max_depth + 1, '[') + std::string(json::max_depth + 1, ']')));
}

// The JSON layer keeps both `a` members in input order and does not judge them. Refusing a
// repeated key is left to the record decoder, which needs to see both to report a duplicate field.
TEST(DirectoryJson, KeepsDuplicateMembersAndAcceptsSurroundingWhiteSpace) {
  auto r = json::parse(" \t{\"a\":1,\"a\":2}\r\n");
  ASSERT_TRUE(r) << r.error().chain();
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(r->members[1].value.unsigned_integer, 2u);
  // Exactly max_depth levels are accepted, the other side of the max_depth + 1 rows above.
  auto deep = json::parse(std::string(json::max_depth, '[') + std::string(json::max_depth, ']'));
  EXPECT_TRUE(deep);
}

TEST(DirectoryRecords, ReadingRulesTable) {
  using Decode = std::function<std::string(std::string_view)>;
  // The decoder is held as a std::function, so rows for different record types can sit in one
  // array.
  struct Case {
    const char* what;
    Decode decode;
    std::string text;
    std::string expected;  // "ok" or the exact error text
  };
  const Decode user = outcome<dir::UserInfo>;
  const Decode me = outcome<dir::MeResponse>;
  const Decode limits = outcome<dir::Limits>;
  const Decode device = outcome<dir::DeviceInfo>;
  const Decode contact = outcome<dir::ContactInfo>;
  // Some neighbouring rows differ in one rule only. A default covers a missing key but not a null
  // one: relays may be absent, yet `"relays":null` fails, while last_seen and a poll's user accept
  // null. With several keys missing, the first in record order is named. For numbers, 4294967296
  // is one past u32 and is an invalid value, whereas 18446744073709551616 is one past u64, is read
  // as floating point and so fails as an invalid type. Errors from nested records come up
  // unchanged, without a path.
  const Case cases[] = {
      {"is_admin may be missing", user, kUser, "ok"},
      {"is_admin null", user, R"({"id":"u","email":"e","name":"n","is_admin":null})",
       "invalid type: null, expected a boolean"},
      {"is_admin as text", user, R"({"id":"u","email":"e","name":"n","is_admin":"true"})",
       "invalid type: string, expected a boolean"},
      {"required text null", user, R"({"id":null,"email":"e","name":"n"})",
       "invalid type: null, expected a string"},
      {"first missing key in record order is named", user, R"({"name":"n"})",
       "missing field `id`"},
      {"listed key twice", user, R"({"id":"u","id":"u","email":"e","name":"n"})",
       "duplicate field `id`"},
      {"unlisted key twice is skipped", user, R"({"x":1,"id":"u","x":[],"email":"e","name":"n"})",
       "ok"},
      {"not an object", user, "[]", "invalid type: sequence, expected struct UserInfo"},
      {"string for a record", outcome<dir::R>, R"("relays")",
       "invalid type: string, expected struct R"},
      {"null for a record", me, "null", "invalid type: null, expected struct MeResponse"},
      {"defaults of MeResponse", me, me_with(""), "ok"},
      {"MeResponse without limits", me, me_with("", false), "missing field `limits`"},
      {"MeResponse without devices and limits", me,
       R"({"user":)" + std::string(kUser) + "}", "missing field `devices`"},
      {"relays null", me, me_with(R"(,"relays":null)"), "invalid type: null, expected a sequence"},
      {"device_id null", me, me_with(R"(,"device_id":null)"),
       "invalid type: null, expected a string"},
      {"extra keys at every level", me,
       me_with(R"(,"future":{"a":[1,2]},"user2":null)"), "ok"},
      {"u32 past its range", limits,
       R"({"relay_bytes_month":0,"max_devices":4294967296,"invites":0,)"
       R"("max_concurrent_transfers":0,"max_transfer_bytes":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 at its largest", limits,
       R"({"relay_bytes_month":18446744073709551615,"max_devices":4294967295,"invites":0,)"
       R"("max_concurrent_transfers":0,"max_transfer_bytes":0})",
       "ok"},
      {"u64 past its range", limits,
       R"({"relay_bytes_month":18446744073709551616,"max_devices":1,"invites":0,)"
       R"("max_concurrent_transfers":0,"max_transfer_bytes":0})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"negative count", limits,
       R"({"relay_bytes_month":-1,"max_devices":1,"invites":0,)"
       R"("max_concurrent_transfers":0,"max_transfer_bytes":0})",
       "invalid type: integer `-1`, expected u64"},
      {"fractional count", limits,
       R"({"relay_bytes_month":1.5,"max_devices":1,"invites":0,)"
       R"("max_concurrent_transfers":0,"max_transfer_bytes":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {"last_seen null", device, R"({"id":"d","name":"n","platform":"linux","last_seen":null})",
       "ok"},
      {"online null", device, R"({"id":"d","name":"n","platform":"linux","online":null})",
       "invalid type: null, expected a boolean"},
      {"contact without devices or note", contact,
       R"({"user":)" + std::string(kUser) + R"(,"status":"accepted"})", "ok"},
      {"contact whose user lacks email", contact,
       R"({"user":{"id":"u","name":"n"},"status":"accepted"})", "missing field `email`"},
      {"bad device inside a contact", contact,
       R"({"user":)" + std::string(kUser) + R"(,"status":"accepted","devices":[{"id":"d"}]})",
       "missing field `name`"},
      {"poll with only a status", outcome<dir::Poll>, R"({"status":"pending"})", "ok"},
      {"poll user null", outcome<dir::Poll>, R"({"status":"pending","user":null,"token":null})",
       "ok"},
      {"api error whose error is a number", outcome<dir::ApiError>, R"({"error":5})",
       "invalid type: integer `5`, expected a string"},
      {"any value", outcome<json::Value>, "null", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.decode(c.text), c.expected) << c.what;
  }
}

// Drops one key per round and expects that key to be named, which shows that none of the five
// limits has a default.
TEST(DirectoryRecords, MissingLimitKeyFailsWholeReply) {
  const char* keys[] = {"relay_bytes_month", "max_devices", "invites", "max_concurrent_transfers",
                        "max_transfer_bytes"};
  for (const char* missing : keys) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const char* k : keys) {
      // The string_view makes this a comparison of text rather than of pointers.
      if (std::string_view(k) != missing) j[k] = 0;
    }
    EXPECT_EQ(outcome<dir::Limits>(j.dump()), fmt::format("missing field `{}`", missing));
  }
}

// Looks at the decoded values, where the table above only shows that such replies are accepted.
TEST(DirectoryRecords, DefaultsAndOptionalValuesReadAsAbsent) {
  auto me = dir::decode<dir::MeResponse>(me_with(""));
  ASSERT_TRUE(me) << me.error().chain();
  // A missing device_id becomes an empty string here, so callers cannot tell it from one sent
  // empty.
  EXPECT_EQ(me->device_id, "");
  EXPECT_TRUE(me->relays.empty());
  EXPECT_FALSE(me->relay_blocked);
  EXPECT_FALSE(me->user.is_admin);
  EXPECT_EQ(me->limits.max_devices, 5u);
  // Usage is filled by position, and the distinct numbers 1, 2 and 3 would expose two swapped
  // counters.
  EXPECT_EQ(me->usage, (dir::Usage{"2024-05", 1, 2, 3}));

  auto c = dir::decode<dir::ContactInfo>(
      R"({"note":null,"user":)" + std::string(kUser) + R"(,"status":"pending_in"})");
  ASSERT_TRUE(c) << c.error().chain();
  // The reply sends note as null and leaves devices out: the first reads as no value, the second
  // as an empty list.
  EXPECT_FALSE(c->note);
  EXPECT_TRUE(c->devices.empty());

  auto d = dir::decode<dir::DeviceInfo>(
      R"({"id":"d","name":"n","platform":"linux","online":true,"last_seen":17})");
  ASSERT_TRUE(d) << d.error().chain();
  EXPECT_TRUE(d->online);
  EXPECT_EQ(d->last_seen, 17u);

  auto p = dir::decode<dir::Poll>(R"({"status":"approved","token":"t","user":)" +
                                  std::string(kUser) + R"(,"device_id":"dev"})");
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(p->token, "t");
  EXPECT_EQ(p->device_id, "dev");
  // Must stop the test on failure, because the next line dereferences the optional user.
  ASSERT_TRUE(p->user);
  EXPECT_EQ(p->user->name, "Ann");
}

// Compares whole strings, so member order, spacing and number format are all fixed. The records
// are filled by position; reordering the fields of a struct would break these rows or change their
// meaning.
TEST(DirectoryRecords, WritesCompactInFixedOrder) {
  struct Case {
    std::string written;
    std::string expected;
  };
  // An absent note is still written, as null, rather than left out. The KnockBody row uses the
  // largest u64 to show that it comes out as plain digits and not in floating-point form.
  const Case cases[] = {
      {dir::to_compact_json(dir::ContactRequestBody{"a@example.org", std::nullopt}),
       R"({"email":"a@example.org","note":null})"},
      {dir::to_compact_json(dir::ContactRequestBody{"a@example.org", "hi there"}),
       R"({"email":"a@example.org","note":"hi there"})"},
      {dir::to_compact_json(dir::UserInfo{"u", "e", "n", true}),
       R"({"id":"u","email":"e","name":"n","is_admin":true})"},
      {dir::to_compact_json(dir::DeviceAuthStart{"ab", "desk", "linux"}),
       R"({"endpoint_id":"ab","device_name":"desk","platform":"linux"})"},
      {dir::to_compact_json(dir::KnockBody{"d1", "photos", 18446744073709551615ull}),
       R"({"device_id":"d1","root_name":"photos","total_bytes":18446744073709551615})"},
      {dir::to_compact_json(dir::TransferReport{"00ff", "send", "p", 10, 4, 2, "completed", 5, 6,
                                                "r"}),
       R"({"transfer_id":"00ff","direction":"send","peer_device":"p","bytes":10,)"
       R"("relayed_bytes":4,"files":2,"status":"completed","started_at":5,"finished_at":6,)"
       R"("root_name":"r"})"},
      {dir::to_compact_json(dir::Limits{1, 2, 3, 4, 5}),
       R"({"relay_bytes_month":1,"max_devices":2,"invites":3,"max_concurrent_transfers":4,)"
       R"("max_transfer_bytes":5})"},
      {dir::to_compact_json(dir::Usage{"m", 1, 2, 3}),
       R"({"month":"m","relay_bytes_used":1,"transfers":2,"bytes_total":3})"},
      // A name that is not UTF-8 is written with a replacement character rather than failing.
      {dir::to_compact_json(dir::RenameDeviceBody{"desk\xff"}), "{\"name\":\"desk\xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// Relies on the record's own equality, so a field that is lost or altered on the way out or back
// makes the two differ.
TEST(DirectoryRecords, DeviceAuthStartedRoundTrips) {
  dir::DeviceAuthStarted s{"dc", "ABCD-EFGH", "http://127.0.0.1:1/verify?code=ABCD-EFGH", 5, 600};
  auto back = dir::decode<dir::DeviceAuthStarted>(dir::to_compact_json(s));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, s);
}

namespace {

// The function-local static generates the key on the first call and returns the same one for the
// rest of the run. Without it, each call would give a new key and the id comparisons would fail.
zolva::net::PublicKey test_key() {
  static const auto key = zolva::net::SecretKey::generate().public_key();
  return key;
}

// RFC 4648 base32 without padding, the other text form a reader must take.
std::string base32(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Only the lowest `bits` bits are still pending. Older bits stay above them and finally shift
  // out of the 32-bit value, which does no harm because every lookup masks with 31. At most 4 bits
  // are left over before a byte is added, so no more than 12 are pending at once.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (auto b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // Pads the leftover bits with zeros on the right to make a last group of five. For the single
  // byte 0xFF the loop emits 31, `7`, and leaves three one bits; shifted by 2 they give 28, `4`,
  // so the result is `74`.
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// Pastes both arguments in unescaped, so a test can pass a bad id or a malformed entry. Several
// entries must bring their own commas.
std::string addr_json(const std::string& id, const std::string& entries) {
  return R"({"id":")" + id + R"(","addrs":[)" + entries + "]}";
}

// Pads a comma-separated list of plain numbers with zeros to 30 elements, the length that the
// Inline form requires. `5,6` has one comma, so it counts as two and gains 28 zeros; an empty
// string counts as none and gains 30, the first without a leading comma.
std::string thirty(std::string_view first) {
  std::string s(first);
  int have = first.empty() ? 0 : static_cast<int>(std::count(first.begin(), first.end(), ',')) + 1;
  for (int i = have; i < 30; ++i) s += (s.empty() ? "0" : ",0");
  return "[" + s + "]";
}

}  // namespace

// The addresses are added as IPv6, relay, IPv4, an order unlike the expected one, so the output
// order cannot come from the order of insertion.
TEST(DirectoryEndpointAddr, WritesRelaysThenIpv4ThenIpv6) {
  // Given without a path, yet the expected text ends in a slash: the URL is written in normalised
  // form.
  auto relay = zolva::net::RelayUrl::parse("https://relay.example.org");
  auto v6 = zolva::net::parse_ip("[::1]:7000");
  auto v4 = zolva::net::parse_ip("10.0.0.2:4000");
  ASSERT_TRUE(relay && v6 && v4);
  dir::EndpointAddr a(test_key());
  a.add(*v6);
  a.add(*relay);
  a.add(*v4);
  EXPECT_EQ(dir::to_compact_json(dir::PublishAddrBody{a}),
            R"({"addr":{"id":")" + test_key().to_hex() +
                R"(","addrs":[{"Relay":"https://relay.example.org/"},{"Ip":"10.0.0.2:4000"},)"
                R"({"Ip":"[::1]:7000"}]}})");
  nlohmann::ordered_json j = a;
  auto back = dir::decode<dir::EndpointAddr>(j.dump());
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, a);
}

// Uses one payload on each side of the 30-byte inline capacity: 3 bytes are written as Inline, 40
// as Heap.
TEST(DirectoryEndpointAddr, CustomEntriesRoundTripInBothForms) {
  dir::EndpointAddr a(test_key());
  a.add(zolva::net::CustomAddr{7, {1, 2, 3}});
  a.add(zolva::net::CustomAddr{8, std::vector<std::uint8_t>(40, 9)});
  nlohmann::ordered_json j = a;
  // The Inline array is 30 long whatever the payload, and size tells how many of its bytes count.
  EXPECT_EQ(j["addrs"][0]["Custom"]["data"]["Inline"]["size"], 3);
  EXPECT_EQ(j["addrs"][0]["Custom"]["data"]["Inline"]["data"].size(), 30u);
  EXPECT_TRUE(j["addrs"][1]["Custom"]["data"].contains("Heap"));
  auto back = dir::decode<dir::EndpointAddr>(j.dump());
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, a);
}

TEST(DirectoryEndpointAddr, ReadingTable) {
  const std::string hex = test_key().to_hex();
  const std::string b32 = base32(test_key().bytes());
  struct Case {
    const char* what;
    std::string text;
    bool reads;
  };
  // Each entry must be an object with exactly one known kind, hence the rows with two, none and an
  // unknown one. The numeric rows sit on the edges: size 31 against a 30-byte array, and a heap
  // byte of 256 beside the accepted 255. Add new rows after the inline custom one, or adjust the
  // index used below the loop.
  const Case cases[] = {
      {"hex id, no addresses", addr_json(hex, ""), true},
      {"base32 id", addr_json(b32, R"({"Ip":"1.2.3.4:5"})"), true},
      {"id that is no key", addr_json("abc", ""), false},
      {"missing addrs", R"({"id":")" + hex + R"("})", false},
      {"relay and ip", addr_json(hex, R"({"Ip":"[fe80::1%3]:9"},{"Relay":"http://r.example:8080"})"),
       true},
      {"relay that is no URL", addr_json(hex, R"({"Relay":"not a url"})"), false},
      {"ip without port", addr_json(hex, R"({"Ip":"1.2.3.4"})"), false},
      {"entry with two kinds", addr_json(hex, R"({"Ip":"1.2.3.4:5","Relay":"http://r/"})"), false},
      {"entry with no kind", addr_json(hex, "{}"), false},
      {"unknown kind", addr_json(hex, R"({"Bluetooth":"x"})"), false},
      {"entry that is text", addr_json(hex, R"("1.2.3.4:5")"), false},
      {"inline custom", addr_json(hex, R"({"Custom":{"id":1,"data":{"Inline":{"size":2,"data":)" +
                                           thirty("5,6") + "}}}}"),
       true},
      {"inline size past 30", addr_json(hex, R"({"Custom":{"id":1,"data":{"Inline":{"size":31,"data":)" +
                                                 thirty("") + "}}}}"),
       false},
      {"inline data not 30 long", addr_json(hex, R"({"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[1]}}}})"),
       false},
      {"heap custom", addr_json(hex, R"({"Custom":{"id":2,"data":{"Heap":[1,2,255]}}})"), true},
      {"heap byte past 255", addr_json(hex, R"({"Custom":{"id":2,"data":{"Heap":[256]}}})"), false},
      {"custom without id", addr_json(hex, R"({"Custom":{"data":{"Heap":[]}}})"), false},
  };
  for (const auto& c : cases) {
    auto r = dir::decode<dir::EndpointAddr>(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.what << ": " << (r ? "read" : r.error().chain());
    if (r) {
      // Holds for the hex and the base32 rows alike, so both spellings must lead to the same key.
      EXPECT_EQ(r->id, test_key()) << c.what;
    }
  }
  // Index 11 is the "inline custom" row, counted from zero.
  auto inline_read = dir::decode<dir::EndpointAddr>(cases[11].text);
  ASSERT_TRUE(inline_read);
  // Size is 2, so only 5 and 6 remain and the 28 padding zeros are cut off. std::get would throw
  // if the entry had been read as another kind of address.
  EXPECT_EQ(std::get<zolva::net::CustomAddr>(*inline_read->addrs.begin()).data,
            (std::vector<std::uint8_t>{5, 6}));
}

// Null and a missing key must give the same result, no address, while a readable one is kept with
// its id.
TEST(DirectoryEndpointAddr, DeviceAddressMayBeNullOrMissing) {
  for (const char* text : {R"({"id":"d","name":"n","platform":"linux","addr":null})",
                           R"({"id":"d","name":"n","platform":"linux"})"}) {
    auto d = dir::decode<dir::DeviceInfo>(text);
    ASSERT_TRUE(d) << d.error().chain();
    EXPECT_FALSE(d->addr);
  }
  auto d = dir::decode<dir::DeviceInfo>(R"({"id":"d","name":"n","platform":"linux","addr":)" +
                                        addr_json(test_key().to_hex(), "") + "}");
  ASSERT_TRUE(d) << d.error().chain();
  ASSERT_TRUE(d->addr);
  EXPECT_EQ(d->addr->id, test_key());
}

// One device's bad address must not make the lists that hold it unreadable: it reads as none,
// and the rest of the record stays.
TEST(DirectoryEndpointAddr, UnreadableDeviceAddressReadsAsNone) {
  // Covers a bad id, two wrong JSON types, an object without an id, and a good id with one
  // unreadable entry. Decoded directly as an EndpointAddr, a bad id or entry is an error; the
  // tolerance belongs to the device record that holds it.
  const std::string bad[] = {addr_json("not-a-key", ""), R"("text")", "5", R"({"addrs":[]})",
                             addr_json(test_key().to_hex(), R"({"Ip":"nowhere"})")};
  for (const auto& addr : bad) {
    auto d = dir::decode<dir::DeviceInfo>(R"({"id":"d","name":"n","platform":"linux","online":true,"addr":)" +
                                          addr + "}");
    ASSERT_TRUE(d) << addr << ": " << d.error().chain();
    EXPECT_FALSE(d->addr) << addr;
    EXPECT_TRUE(d->online) << addr;
    EXPECT_EQ(d->name, "n");
  }
  // The record's own rules still hold: an address given twice fails it.
  EXPECT_FALSE(dir::decode<dir::DeviceInfo>(R"({"id":"d","name":"n","platform":"linux","addr":null,"addr":null})"));
  // Puts a device with a bad address before one with a good address. Both must stay in the list
  // and in order, with only the first losing its address.
  auto contacts = dir::decode<dir::ContactsResponse>(
      R"({"contacts":[{"user":{"id":"u","email":"e","name":"n"},"status":"accepted","devices":[)"
      R"({"id":"d1","name":"a","platform":"linux","addr":)" + addr_json("not-a-key", "") + R"(},)"
      R"({"id":"d2","name":"b","platform":"linux","addr":)" + addr_json(test_key().to_hex(), "") + "}]}]}");
  ASSERT_TRUE(contacts) << contacts.error().chain();
  ASSERT_EQ(contacts->contacts[0].devices.size(), 2u);
  EXPECT_FALSE(contacts->contacts[0].devices[0].addr);
  EXPECT_TRUE(contacts->contacts[0].devices[1].addr);
}
