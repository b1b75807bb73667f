// The directory client against a running devdir: what goes over the wire for every endpoint,
// what comes back, and the error text of every way a request can go wrong.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <devdir/certificates.hpp>
#include <devdir/harness.hpp>
#include <sys/resource.h>

#include "zolva/core/directory/client.hpp"
#include "zolva/net/key.hpp"

namespace asio = boost::asio;
namespace dir = zolva::core::directory;
using zolva::base::Result;

namespace {

// Runs one coroutine to its end on an io_context of its own and returns its value; an exception
// thrown inside comes out of get(). Tests call this repeatedly with the same client, so the client
// has to work across io_contexts that come and go. A coroutine that does not finish blocks the
// test here.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run();
  return fut.get();
}

// The public half of a fresh key pair, so every call names a different device. The secret half is
// dropped, as these tests need the id alone.
std::string endpoint_id() { return zolva::net::SecretKey::generate().public_key().to_hex(); }

// The header's value in a recorded request, or nothing.
std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
  // Headers are recorded as [name, value] pairs. Names are compared without regard to case, as
  // HTTP treats them, and the first match wins.
  for (const auto& h : request["headers"]) {
    std::string n = h[0];
    // The length test has to come first: this form of std::equal takes no end for the second range
    // and would read past a shorter name.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return h[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// Comparing this text with "ok" makes a failed expectation print the whole error chain rather than
// just false.
std::string outcome(const Result<void>& r) { return r ? "ok" : r.error().chain(); }

// Gives each test a service of its own, one signed-in device called Ann's and a client holding
// that device's token.
class DirectoryClientTest : public ::testing::Test {
 protected:
  // Signing in comes first because the client is built with the token it yields. The record of
  // requests is cleared last, so a test that reads it finds just what its own calls sent.
  void SetUp() override {
    device = endpoint_id();
    token = dd.sign_in("ann@example.org", "Ann", device);
    client = dir::DirectoryClient::create(dd.base(), token);
    dd.clear_requests();
  }

  // EXPECT does not leave the function on failure, so an empty record must still be handled:
  // back() on an empty list is undefined, and an empty object is returned instead.
  nlohmann::json last_request() {
    auto all = dd.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? nlohmann::json::object() : all.back();
  }

  // Declared first and so destroyed last: the service is still there when the client goes away.
  devdir::Harness dd;
  std::string device;
  std::string token;
  std::shared_ptr<dir::DirectoryClient> client;
};

using Op = std::function<asio::awaitable<Result<void>>(dir::DirectoryClient&)>;

// Wraps a client call of any reply type as an Op, so that calls with different results fit in one
// table. The value is dropped and the error is passed on unchanged. The coroutine reaches f
// through the lambda object, so the Op must outlive the awaited call; the tables below hold theirs
// until run() has returned.
template <class F>
Op op(F f) {
  return [f](dir::DirectoryClient& c) -> asio::awaitable<Result<void>> {
    auto r = co_await f(c);
    if (!r) co_return zolva::base::fail(std::move(r.error()));
    co_return zolva::base::ok();
  };
}

}  // namespace

// Bytes are encoded one by one with upper-case hex digits, so the two-byte character c3 a9 becomes
// %C3%A9. A percent sign is encoded too, which means that text already encoded would be encoded a
// second time.
TEST(DirectoryPathSegment, EncodesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string in, out;
  };
  // A dot is normally left as it is. It is encoded just where the whole segment is "." or "..", so
  // "..." and "a." pass unchanged.
  const Case cases[] = {
      {"u1", "u1"},
      {"A-Z_a.z~09", "A-Z_a.z~09"},
      {"a/b c", "a%2Fb%20c"},
      {"%", "%25"},
      {"\xc3\xa9?#", "%C3%A9%3F%23"},
      {"", ""},
      // Dot segments would be resolved away by the server or the HTTP client.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a.", "a."},
  };
  for (const auto& c : cases) EXPECT_EQ(dir::encode_path_segment(c.in), c.out) << c.in;
}

// All trailing slashes go, not just one, so a path that begins with a slash can be appended
// directly. Creating a client with an empty base succeeds; the error appears on the first call, as
// UnusableTokenOrAddressFailsBeforeSending checks.
TEST(DirectoryClientBase, TrailingSlashesAreRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://h:1///", "http://h:1"}, {"http://h:1/x/", "http://h:1/x"}, {"/", ""}, {"", ""},
      {"http://h:1", "http://h:1"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(dir::DirectoryClient::create(in, {})->base(), out);
}

// Pins the wire format of the client's calls. Bodies are compared as text, so the order of the
// JSON keys counts as well, and a missing note has to be sent as null rather than left out.
TEST_F(DirectoryClientTest, EveryEndpointSendsItsMethodPathAndBody) {
  auto addr_key = zolva::net::SecretKey::generate().public_key();
  dir::EndpointAddr addr(addr_key);
  addr.add(*zolva::net::parse_ip("127.0.0.1:4000"));
  struct Case {
    const char* what;
    Op call;
    std::string method;
    std::string target;
    std::string body;  // empty: no body and no Content-Type
  };
  // A well-formed id that belongs to no signed-in device. The request is still sent and recorded,
  // which is enough for this test.
  const std::string other = endpoint_id();
  const Case cases[] = {
      {"device_auth_start",
       op([](dir::DirectoryClient& c) { return c.device_auth_start({std::string(64, 'b'), "desk", "linux"}); }),
       "POST", "/api/auth/device/start",
       R"({"endpoint_id":")" + std::string(64, 'b') + R"(","device_name":"desk","platform":"linux"})"},
      {"device_auth_poll", op([](dir::DirectoryClient& c) { return c.device_auth_poll("dc1"); }), "POST",
       "/api/auth/device/poll", R"({"device_code":"dc1"})"},
      {"fetch_me", op([](dir::DirectoryClient& c) { return c.fetch_me(); }), "GET", "/api/me", ""},
      {"list_contacts", op([](dir::DirectoryClient& c) { return c.list_contacts(); }), "GET", "/api/contacts", ""},
      {"request_contact without note",
       op([](dir::DirectoryClient& c) { return c.request_contact("bob@example.org", std::nullopt); }), "POST",
       "/api/contacts/request", R"({"email":"bob@example.org","note":null})"},
      {"request_contact with note",
       op([](dir::DirectoryClient& c) { return c.request_contact("bob@example.org", "hi"); }), "POST",
       "/api/contacts/request", R"({"email":"bob@example.org","note":"hi"})"},
      {"contact_action", op([](dir::DirectoryClient& c) { return c.contact_action("u1", "block"); }), "POST",
       "/api/contacts/u1/block", ""},
      {"contact_action with / and space",
       op([](dir::DirectoryClient& c) { return c.contact_action("a/b c", "accept"); }), "POST",
       "/api/contacts/a%2Fb%20c/accept", ""},
      {"relays", op([](dir::DirectoryClient& c) { return c.relays(); }), "GET", "/api/relays", ""},
      {"publish_addr", op([addr](dir::DirectoryClient& c) { return c.publish_addr(addr); }), "POST",
       "/api/devices/addr", R"({"addr":{"id":")" + addr_key.to_hex() + R"(","addrs":[{"Ip":"127.0.0.1:4000"}]}})"},
      {"rename_device", op([](dir::DirectoryClient& c) { return c.rename_device("laptop"); }), "POST",
       "/api/devices/rename", R"({"name":"laptop"})"},
      {"remove_device", op([](dir::DirectoryClient& c) { return c.remove_device("d1"); }), "DELETE",
       "/api/devices/d1", ""},
      {"remove_device with / and space",
       op([](dir::DirectoryClient& c) { return c.remove_device("d 1/x"); }), "DELETE", "/api/devices/d%201%2Fx", ""},
      {"resolve_device", op([other](dir::DirectoryClient& c) { return c.resolve_device(other); }), "GET",
       "/api/devices/" + other + "/resolve", ""},
      {"knock", op([](dir::DirectoryClient& c) { return c.knock("d2", "photos", 12); }), "POST",
       "/api/transfers/knock", R"({"device_id":"d2","root_name":"photos","total_bytes":12})"},
      {"report_transfer",
       op([](dir::DirectoryClient& c) {
         // The values are positional, and the expected body shows where each lands: 10 is bytes, 4
         // relayed_bytes, 1 files, 5 started_at and 6 finished_at. The numbers differ so that two
         // swapped fields would show.
         return c.report_transfer({std::string(32, 'a'), "send", "p", 10, 4, 1, "completed", 5, 6, "r"});
       }),
       "POST", "/api/transfers/report",
       R"({"transfer_id":")" + std::string(32, 'a') +
           R"(","direction":"send","peer_device":"p","bytes":10,"relayed_bytes":4,"files":1,)"
           R"("status":"completed","started_at":5,"finished_at":6,"root_name":"r"})"},
      // Last: the service forgets the token.
      {"sign_out", op([](dir::DirectoryClient& c) { return c.sign_out(); }), "POST", "/api/auth/logout", ""},
  };
  for (const auto& c : cases) {
    // Without this, a call that sent nothing would be judged by the request of the row before it.
    // The call's result is ignored below, because the row is about the request, whatever the
    // service answers.
    dd.clear_requests();
    (void)run(c.call(*client));
    auto req = last_request();
    EXPECT_EQ(req["method"], c.method) << c.what;
    EXPECT_EQ(req["target"], c.target) << c.what;
    EXPECT_EQ(req["body"], c.body) << c.what;
    // An empty body must come without a Content-Type; this holds for POST requests such as
    // contact_action as well as for GET and DELETE.
    if (c.body.empty()) {
      EXPECT_FALSE(header(req, "Content-Type")) << c.what;
    } else {
      EXPECT_EQ(header(req, "Content-Type"), "application/json") << c.what;
    }
    // Expected in every row, the device_auth calls included: the token goes along whenever the
    // client has one.
    EXPECT_EQ(header(req, "Authorization"), "Bearer " + token) << c.what;
    EXPECT_FALSE(header(req, "User-Agent")) << c.what;
  }
}

// Takes the token away from an existing client and checks both a call that needs a sign-in and one
// that does not.
TEST_F(DirectoryClientTest, WithoutTokenNoAuthorizationIsSent) {
  client->set_token(std::nullopt);
  EXPECT_FALSE(client->token());
  auto r = run(client->fetch_me());
  ASSERT_FALSE(r);
  // The form of a refusal: status, path, then the error text from the service's reply.
  EXPECT_EQ(r.error().message(), "401 /api/me: not signed in");
  (void)run(client->device_auth_poll("x"));
  // Goes through all recorded requests, so the refused fetch_me and the poll are both covered.
  for (const auto& req : dd.requests()) EXPECT_FALSE(header(req, "Authorization")) << req["target"];
}

// Follows real replies through the client's records: account, address, then a contact request seen
// from both ends.
TEST_F(DirectoryClientTest, RepliesDecodeIntoRecords) {
  auto me = run(client->fetch_me());
  // The streamed text is evaluated on failure alone, so error() is not called on a result that
  // holds a value.
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ(me->user.email, "ann@example.org");
  EXPECT_EQ(me->device_id, device);
  ASSERT_EQ(me->devices.size(), 1u);
  // The test passes no device name to sign_in(); "desk" is the one the harness gives.
  EXPECT_EQ(me->devices[0].name, "desk");

  auto key = zolva::net::PublicKey::parse(device);
  ASSERT_TRUE(key);
  dir::EndpointAddr addr(*key);
  addr.add(*zolva::net::RelayUrl::parse("https://relay.example.org"));
  addr.add(*zolva::net::parse_ip("[::1]:5000"));
  // Publishes a relay URL together with an IPv6 address. The comparison after resolve_device() is
  // on the whole address, so losing or altering either entry on the way out or back fails the
  // test.
  ASSERT_EQ(outcome(run(client->publish_addr(addr))), "ok");
  auto resolved = run(client->resolve_device(device));
  ASSERT_TRUE(resolved) << resolved.error().chain();
  EXPECT_EQ(resolved->relation, "own");
  EXPECT_EQ(resolved->user.name, "Ann");
  EXPECT_EQ(resolved->device.addr, addr);

  // A contact request shows up on both sides with the status each one sees.
  auto bob_token = dd.sign_in("bob@example.org", "Bob", endpoint_id());
  ASSERT_EQ(outcome(run(client->request_contact("bob@example.org", "hello"))), "ok");
  auto mine = run(client->list_contacts());
  ASSERT_TRUE(mine) << mine.error().chain();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].status, "pending_out");
  EXPECT_EQ((*mine)[0].note, "hello");
  // A second client with Bob's token shows the same contact from his side: pending_out for Ann is
  // pending_in for Bob.
  auto bob = dir::DirectoryClient::create(dd.base(), bob_token);
  auto theirs = run(bob->list_contacts());
  ASSERT_TRUE(theirs) << theirs.error().chain();
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].status, "pending_in");
  // The id comes from Bob's own list, so it is Ann's user id; accepting names the other person,
  // not the request.
  ASSERT_EQ(outcome(run(bob->contact_action((*theirs)[0].user.id, "accept"))), "ok");
  auto accepted = run(client->list_contacts());
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)[0].status, "accepted");
  // Bob has signed in with one device, and his accepted contact entry lists it.
  EXPECT_EQ((*accepted)[0].devices.size(), 1u);

  auto unknown = run(client->request_contact("nobody@example.org", std::nullopt));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "404 /api/contacts/request: no account with that e-mail address");
}

TEST_F(DirectoryClientTest, RelayListComesFromTheService) {
  // This test needs a service started with relays, so it runs a second one beside the fixture's.
  // The client has no token, which shows that the list can be read without signing in, and the
  // order given on the command line is kept.
  devdir::Harness with_relays({"--relay", "https://r1.example.org/", "--relay", "https://r2.example.org/"});
  auto c = dir::DirectoryClient::create(with_relays.base(), std::nullopt);
  auto relays = run(c->relays());
  ASSERT_TRUE(relays) << relays.error().chain();
  EXPECT_EQ(*relays, (std::vector<std::string>{"https://r1.example.org/", "https://r2.example.org/"}));
}

// Each row makes the service answer one request in a prepared way and checks the resulting text.
// message() is the outermost part of an error; chain() adds the causes, each after a colon and a
// space.
TEST_F(DirectoryClientTest, ErrorTextTable) {
  struct Case {
    const char* what;
    nlohmann::json rule;
    Op call;
    std::string expected_message;
    std::string expected_chain_prefix;  // empty: the message is the whole chain
  };
  // Three calls cover the kinds of reply: fetch_me decodes a record, while sign_out and
  // remove_device do not use what comes back.
  const Op me = op([](dir::DirectoryClient& c) { return c.fetch_me(); });
  const Op logout = op([](dir::DirectoryClient& c) { return c.sign_out(); });
  const Op remove = op([](dir::DirectoryClient& c) { return c.remove_device("d1"); });
  // A reply that is not used must still be exactly one JSON value: null passes, an empty body
  // fails with EOF, even for 204, and text after the value is refused. For an error status, the
  // "error" field is shown if it is a string; otherwise the body itself is, as with {"error":5}.
  const Case cases[] = {
      {"200 with an empty body, reply not used", {{"path", "/api/auth/logout"}, {"status", 200}}, logout,
       "decoding response of /api/auth/logout", "decoding response of /api/auth/logout: EOF"},
      {"204 with an empty body", {{"path", "/api/auth/logout"}, {"status", 204}}, logout,
       "decoding response of /api/auth/logout", "decoding response of /api/auth/logout: EOF"},
      {"null for a reply not used", {{"path", "/api/auth/logout"}, {"status", 200}, {"body", "null"}}, logout, "ok",
       ""},
      {"null for a record", {{"path", "/api/me"}, {"status", 200}, {"body", "null"}}, me,
       "decoding response of /api/me", "decoding response of /api/me: invalid type: null, expected struct MeResponse"},
      {"text after the value", {{"path", "/api/auth/logout"}, {"status", 200}, {"body", "{} x"}}, logout,
       "decoding response of /api/auth/logout", "decoding response of /api/auth/logout: trailing characters"},
      {"white space around the value", {{"path", "/api/auth/logout"}, {"status", 200}, {"body", " {}\n"}}, logout,
       "ok", ""},
      {"wrong shape", {{"path", "/api/me"}, {"status", 200}, {"body", R"({"user":{}})"}}, me,
       "decoding response of /api/me", "decoding response of /api/me: missing field `id`"},
      {"404 with an error text", {{"path", "/api/devices/d1"}, {"status", 404}, {"body", R"({"error":"gone","code":7})"}},
       remove, "404 /api/devices/d1: gone", ""},
      {"500 plain text", {{"path", "/api/me"}, {"status", 500}, {"body", "upstream \"broke\""}, {"content_type", "text/plain"}},
       me, "500 /api/me: upstream \"broke\"", ""},
      {"502 empty", {{"path", "/api/me"}, {"status", 502}}, me, "502 /api/me: ", ""},
      {"400 without error", {{"path", "/api/me"}, {"status", 400}, {"body", R"({"message":"no"})"}}, me,
       R"(400 /api/me: {"message":"no"})", ""},
      {"400 whose error is no text", {{"path", "/api/me"}, {"status", 400}, {"body", R"({"error":5})"}}, me,
       R"(400 /api/me: {"error":5})", ""},
      {"401", {{"path", "/api/me"}, {"status", 401}, {"body", R"({"error":"expired"})"}}, me, "401 /api/me: expired",
       ""},
      {"invalid UTF-8 is replaced", {{"path", "/api/me"}, {"status", 500}, {"body_hex", "6f6bff"}}, me,
       "500 /api/me: ok\xef\xbf\xbd", ""},
      {"connection dropped without a reply", {{"path", "/api/me"}, {"drop", true}}, me, "calling /api/me",
       "calling /api/me: "},
  };
  for (const auto& c : cases) {
    // Removes a rule the previous row may have left behind; the one for the dropped connection has
    // no limit on its uses.
    dd.clear_failures();
    nlohmann::json rule = c.rule;
    // A dropped connection stays dropped: the HTTP client may try a stale pooled connection
    // again on a fresh one.
    if (!rule.contains("drop")) rule["times"] = 1;
    dd.fail(rule);
    auto r = run(c.call(*client));
    // "ok" marks the rows that must succeed. They have no error to inspect, hence the early
    // continue.
    if (c.expected_message == "ok") {
      EXPECT_TRUE(r) << c.what << ": " << r.error().chain();
      continue;
    }
    // Has to be ASSERT: it leaves the test on failure, so the lines below do not call error() on a
    // result that has none.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected_message) << c.what;
    if (c.expected_chain_prefix.empty()) {
      EXPECT_EQ(r.error().chain(), c.expected_message) << c.what;
    } else {
      // rfind with position 0 looks at the start alone, so this is a prefix test. The dropped
      // connection needs it, because the text after "calling /api/me: " comes from lower layers
      // and is not fixed here.
      EXPECT_EQ(r.error().chain().rfind(c.expected_chain_prefix, 0), 0u) << c.what << ": " << r.error().chain();
    }
    // Whatever went wrong, the token must not appear anywhere in the error chain.
    EXPECT_EQ(r.error().chain().find(token), std::string::npos) << c.what;
  }
}

// How far the reply got decides the error. Before the headers it is a failed call; after a 2xx it
// is an unreadable reply; after an error status the status is still reported, with empty text in
// place of the body that did not finish.
TEST_F(DirectoryClientTest, TimeOutsBeforeAndAfterTheHeaders) {
  // The delayed row waits 3000 ms, ten times this limit, so the client gives up well before an
  // answer could arrive.
  auto quick = dir::DirectoryClient::create(dd.base(), token, std::chrono::milliseconds(300));
  struct Case {
    const char* what;
    nlohmann::json rule;
    std::string expected_message;
  };
  const Case cases[] = {
      {"2xx stalled after its headers", {{"path", "/api/me"}, {"status", 200}, {"body", "{}"}, {"stall", true}},
       "decoding response of /api/me"},
      {"error status stalled after its headers", {{"path", "/api/me"}, {"status", 503}, {"body", "busy"}, {"stall", true}},
       "503 /api/me: "},
      {"no headers before the time-out", {{"path", "/api/me"}, {"status", 200}, {"delay_ms", 3000}},
       "calling /api/me"},
  };
  for (const auto& c : cases) {
    dd.clear_failures();
    nlohmann::json rule = c.rule;
    rule["times"] = 1;
    dd.fail(rule);
    // Made with the 300 ms client, not the fixture's, whose limit is the default one.
    auto r = run(quick->fetch_me());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected_message) << c.what << ": " << r.error().chain();
  }
}

// Bad input must surface as an ordinary error from the call, not when the client is created, and
// nothing may reach the service.
TEST_F(DirectoryClientTest, UnusableTokenOrAddressFailsBeforeSending) {
  struct Case {
    const char* what;
    std::string base;
    std::optional<std::string> token;
  };
  // A line feed inside the token would end the Authorization header and turn "X-Injected: 1" into
  // a header of its own. The last two rows have no token, so that the address alone is at fault.
  const Case cases[] = {
      {"token with a line feed", dd.base(), "abc\nX-Injected: 1"},
      {"token with a carriage return", dd.base(), "abc\rdef"},
      {"token with DEL", dd.base(), std::string("abc\x7f")},
      {"empty base address", "", std::nullopt},
      {"base without a scheme", "127.0.0.1:1", std::nullopt},
  };
  for (const auto& c : cases) {
    dd.clear_requests();
    auto bad = dir::DirectoryClient::create(c.base, c.token);
    auto r = run(bad->fetch_me());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "calling /api/me") << c.what;
    // An unusable token is still a secret, so the error must not quote it. Rows without a token
    // have nothing to look for.
    if (c.token) {
      EXPECT_EQ(r.error().chain().find(*c.token), std::string::npos) << c.what;
    }
    EXPECT_TRUE(dd.requests().empty()) << c.what;
  }
  // A tab is allowed in a header value.
  auto tabbed = dir::DirectoryClient::create(dd.base(), std::string("a\tb"));
  // The 401 comes from the service, which proves that the request with the tab was sent; a token
  // refused by the client would give "calling /api/me" instead.
  auto r = run(tabbed->fetch_me());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "401 /api/me: not signed in");
}

// A poll has three outcomes: an error, an empty optional while the user has not decided, and a
// filled one once approved. The test folds them into one string so that a single table can hold
// them.
TEST_F(DirectoryClientTest, DeviceAuthPollOutcomes) {
  struct Case {
    const char* what;
    std::string body;
    std::string expected;  // "pending", "approved:<device id>" or the error text
  };
  // Shared by the rows that have a user, and placed last in their bodies because it brings no
  // trailing comma.
  const std::string user = R"("user":{"id":"u","email":"e","name":"n"})";
  // The status must match exactly, so "Pending" counts as an unknown status and is reported by
  // name. On approval the token and the user are required, with null counting as missing, while a
  // missing device id just gives an empty string.
  const Case cases[] = {
      {"pending", R"({"status":"pending"})", "pending"},
      {"approved without device id", R"({"status":"approved","token":"t",)" + user + "}", "approved:"},
      {"approved with device id", R"({"status":"approved","token":"t","device_id":"d",)" + user + "}", "approved:d"},
      {"approved without token or user", R"({"status":"approved"})", "missing token"},
      {"approved without user", R"({"status":"approved","token":"t"})", "missing user"},
      {"approved with null user", R"({"status":"approved","token":"t","user":null})", "missing user"},
      {"capitalised pending", R"({"status":"Pending"})", "device auth Pending"},
      {"denied", R"({"status":"denied"})", "device auth denied"},
      {"expired", R"({"status":"expired"})", "device auth expired"},
  };
  for (const auto& c : cases) {
    dd.clear_failures();
    dd.fail({{"path", "/api/auth/device/poll"}, {"status", 200}, {"body", c.body}, {"times", 1}});
    auto r = run(client->device_auth_poll("dc"));
    std::string got;
    // The order matters: the result must be known to hold a value before *r is read, and the
    // optional inside must be filled before its fields are.
    if (!r) {
      // Uses the whole chain, so "missing token" and the like have to stand alone, with no path or
      // other context around them.
      got = r.error().chain();
    } else if (!*r) {
      got = "pending";
    } else {
      got = "approved:" + (*r)->device_id;
      EXPECT_EQ((*r)->token, "t");
      EXPECT_EQ((*r)->user.id, "u");
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// Goes through the device sign-in as a user would: start, poll while undecided, approve on the
// page, poll again, then use the token and sign out.
TEST_F(DirectoryClientTest, SignInThroughTheVerificationPage) {
  // Starts without a token, as a device does before it has signed in.
  auto anon = dir::DirectoryClient::create(dd.base(), std::nullopt);
  const std::string me = endpoint_id();
  auto started = run(anon->device_auth_start({me, "laptop", "linux"}));
  ASSERT_TRUE(started) << started.error().chain();
  EXPECT_EQ(started->verification_url, dd.base() + "/verify?code=" + started->user_code);
  auto first = run(anon->device_auth_poll(started->device_code));
  ASSERT_TRUE(first) << first.error().chain();
  // Success with an empty optional: not yet approved is not an error, so a caller can go on
  // polling with the same device code.
  EXPECT_FALSE(*first);
  EXPECT_EQ(dd.approve(started->user_code, "cy@example.org", "Cy").status, 200);
  auto approved = run(anon->device_auth_poll(started->device_code));
  ASSERT_TRUE(approved) << approved.error().chain();
  ASSERT_TRUE(*approved);
  EXPECT_EQ((*approved)->user.email, "cy@example.org");
  // The approved device id is the endpoint id that was given to device_auth_start().
  EXPECT_EQ((*approved)->device_id, me);

  // The token is not taken over by the poll in this flow: the test hands it to the client, and
  // later calls on that same client are signed in.
  anon->set_token((*approved)->token);
  auto mine = run(anon->fetch_me());
  ASSERT_TRUE(mine) << mine.error().chain();
  EXPECT_EQ(mine->user.name, "Cy");
  ASSERT_EQ(outcome(run(anon->sign_out())), "ok");
  auto after = run(anon->fetch_me());
  ASSERT_FALSE(after);
  // Only the status is checked, by its prefix; the text after it is left open.
  EXPECT_EQ(after.error().message().rfind("401", 0), 0u);

  // Denied on the page: the poll fails with a text the front end recognises.
  auto again = run(anon->device_auth_start({me, "laptop", "linux"}));
  // A denied code is spent, so this part begins a new sign-in with a new device code and user code
  // for the same endpoint id.
  ASSERT_TRUE(again);
  dd.approve(again->user_code, "cy@example.org", "Cy", "deny");
  auto denied = run(anon->device_auth_poll(again->device_code));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "device auth denied");
}

// Sixteen calls overlap on one client. Each must get its own complete reply.
TEST_F(DirectoryClientTest, ConcurrentCallsShareTheClient) {
  // Has no "times", so the rule answers all sixteen requests. The 200 ms delay keeps the early
  // ones open while the others start.
  dd.fail({{"path", "/api/relays"}, {"status", 200}, {"body", R"({"relays":["x"]})"}, {"delay_ms", 200}});
  asio::io_context io;
  std::vector<std::future<Result<std::vector<std::string>>>> results;
  // co_spawn only queues the work here, because nothing is running the io_context yet. All the
  // calls therefore begin together in io.run().
  for (int i = 0; i < 16; ++i) results.push_back(asio::co_spawn(io, client->relays(), asio::use_future));
  io.run();
  // io.run() has returned, so every call is finished and get() does not wait.
  for (auto& f : results) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, std::vector<std::string>{"x"});
  }
}

TEST_F(DirectoryClientTest, CancelledCallLeavesTheClientUsable) {
  using namespace asio::experimental::awaitable_operators;
  // The first fetch_me hangs after its headers. "times" is 1, so the call made after the
  // cancellation gets a normal answer.
  dd.fail({{"path", "/api/me"}, {"status", 200}, {"stall", true}, {"times", 1}});
  // The client is passed as an argument rather than captured: parameters are copied into the
  // coroutine's frame, which keeps the client alive for as long as the coroutine runs.
  auto raced = run([](std::shared_ptr<dir::DirectoryClient> c) -> asio::awaitable<std::size_t> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    // The || operator completes with the first side to finish and cancels the other. The index
    // tells which one it was: 0 for the request, 1 for the timer.
    auto which = co_await (c->fetch_me() || t.async_wait(asio::use_awaitable));
    co_return which.index();
  }(client));
  EXPECT_EQ(raced, 1u);
  // Shows that the half-read connection of the cancelled call does not spoil the next request.
  auto me = run(client->fetch_me());
  EXPECT_TRUE(me) << me.error().chain();
}

namespace {

// The process's peak resident memory so far, in MiB (each test runs in a process of its own).
long peak_mib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux reports this in KiB, hence the division. The peak does not go down again, so two
  // readings show growth but not memory given back.
  return u.ru_maxrss / 1024;
}

}  // namespace

// A service that streams without end is cut off once the body passes the cap; a 2xx then fails
// as an unreadable reply, saying why, and a refusal carries an empty message.
TEST_F(DirectoryClientTest, ReplyBodiesAreCapped) {
  // Ten seconds leave room to receive many megabytes, so that the size limit, not the time-out,
  // ends these calls.
  auto patient = dir::DirectoryClient::create(dd.base(), token, std::chrono::milliseconds(10'000));
  const std::string too_large = fmt::format("reply body larger than {} bytes", dir::max_reply_bytes);
  struct Case {
    const char* what;
    nlohmann::json rule;
    Op call;
    std::string expected_message;
    std::string expected_cause;  // empty: no cause
  };
  const std::string kib(1024, '0');
  // Without "repeat" the text goes on without end. The last row sends 16 * 1024 blocks of 1024
  // bytes plus one, 16777217 bytes in all, so it holds only if the cap is no larger than 16 MiB.
  const Case cases[] = {
      {"endless record", {{"path", "/api/me"}, {"status", 200}, {"repeat_text", kib}},
       op([](dir::DirectoryClient& c) { return c.fetch_me(); }), "decoding response of /api/me", too_large},
      {"endless reply not used", {{"path", "/api/auth/logout"}, {"status", 200}, {"repeat_text", kib}},
       op([](dir::DirectoryClient& c) { return c.sign_out(); }), "decoding response of /api/auth/logout", too_large},
      {"endless refusal", {{"path", "/api/me"}, {"status", 500}, {"repeat_text", kib}},
       op([](dir::DirectoryClient& c) { return c.fetch_me(); }), "500 /api/me: ", ""},
      // Larger than the cap by a little, and ended: still refused.
      {"one byte over", {{"path", "/api/me"}, {"status", 200}, {"repeat_text", kib}, {"repeat", 16 * 1024}, {"suffix", "0"}},
       op([](dir::DirectoryClient& c) { return c.fetch_me(); }), "decoding response of /api/me", too_large},
  };
  long before = peak_mib();
  for (const auto& c : cases) {
    dd.clear_failures();
    nlohmann::json rule = c.rule;
    rule["times"] = 1;
    dd.fail(rule);
    auto r = run(c.call(*patient));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected_message) << c.what;
    // A refusal is already described by its status, so an oversized body adds no cause there; for
    // a 2xx the cause has to name the limit.
    if (c.expected_cause.empty()) {
      EXPECT_EQ(r.error().chain(), c.expected_message) << c.what;
    } else {
      EXPECT_EQ(r.error().chain(), c.expected_message + ": " + c.expected_cause) << c.what;
    }
    // The client stopped reading near the cap (what the sockets hold in between aside).
    auto streamed = dd.control("GET", "/_control/streamed");
    // The service counts what it managed to send, which includes bytes waiting in socket buffers
    // that the client did not read. The extra 32 MiB allows for those.
    EXPECT_LT(streamed["bytes"].get<std::uint64_t>(), dir::max_reply_bytes + (32u << 20)) << c.what;
  }
  // Printed for a person to read and not asserted.
  std::cout << "peak memory: " << before << " MiB before the endless replies, " << peak_mib() << " MiB after\n";
  // A reply just at the cap is read.
  dd.clear_failures();
  // The sizes add up to the cap exactly: one quote, 16383 * 1024 = 16776192 zeros, 1022 spaces and
  // the closing quote make 16777216 bytes. The whole is one JSON string, so it also passes the
  // check that sign_out makes on its reply.
  dd.fail({{"path", "/api/auth/logout"}, {"status", 200}, {"body", "\""}, {"repeat_text", kib},
           {"repeat", 16 * 1024 - 1}, {"suffix", std::string(1022, ' ') + "\""}, {"times", 1}});
  EXPECT_EQ(outcome(run(patient->sign_out())), "ok");
}

// Values cost far more as a tree than as text: a reply that is not used is only checked, a
// record's tree is bounded, and neither costs memory in proportion to the tree.
TEST_F(DirectoryClientTest, LargeRepliesAreReadWithinBoundedMemory) {
  auto patient = dir::DirectoryClient::create(dd.base(), token, std::chrono::milliseconds(10'000));
  long before = peak_mib();
  // 15 MiB of [0,0,...]: about eight million values.
  const std::uint64_t pairs = (15u << 20) / 2;
  // There are 7864320 pairs of two bytes, which with the leading 0 makes 7864321 values in
  // 15728643 bytes. That is below the size cap, so what happens next depends on the number of
  // values and not on the length.
  dd.fail({{"path", "/api/auth/logout"}, {"status", 200}, {"body", "[0"}, {"repeat_text", ",0"},
           {"repeat", pairs}, {"suffix", "]"}, {"times", 1}});
  EXPECT_EQ(outcome(run(patient->sign_out())), "ok");
  // The peak does not fall, so the unused reply has to go first: after a costlier record, its own
  // share could not be seen.
  long after_discarded = peak_mib();
  dd.fail({{"path", "/api/me"}, {"status", 200}, {"body", R"({"devices":[0)"}, {"repeat_text", ",0"},
           {"repeat", pairs}, {"suffix", "]}"}, {"times", 1}});
  // The same list inside a record is refused for its number of values, before the wrong type of
  // the entries in "devices" is reported.
  auto me = run(patient->fetch_me());
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().chain(), fmt::format("decoding response of /api/me: JSON holds more than {} values",
                                            dir::json::max_values));
  long after_record = peak_mib();
  std::cout << "peak memory: " << before << " MiB at start, " << after_discarded
            << " MiB after a 15 MiB reply not used, " << after_record << " MiB after a 15 MiB record\n";
  // Deep nesting is refused without building anything, also where the reply is not used.
  dd.fail({{"path", "/api/auth/logout"}, {"status", 200}, {"body", std::string(1000, '[') + std::string(1000, ']')},
           {"times", 1}});
  // The thousand brackets are balanced, so the text is valid JSON and depth is the one thing wrong
  // with it.
  auto deep = run(patient->sign_out());
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().chain(), fmt::format("decoding response of /api/auth/logout: JSON nested more than {} levels",
                                              dir::json::max_depth));
}

// A dot segment as an id stays an id: nothing resolves it into another request target.
TEST_F(DirectoryClientTest, DotSegmentIdsKeepTheirTarget) {
  // The rows put dot segments at the end of the path, in its middle and in the place of the
  // action, since each is encoded separately.
  struct Case {
    Op call;
    std::string target;
  };
  const Case cases[] = {
      {op([](dir::DirectoryClient& c) { return c.remove_device(".."); }), "/api/devices/%2E%2E"},
      {op([](dir::DirectoryClient& c) { return c.remove_device("."); }), "/api/devices/%2E"},
      {op([](dir::DirectoryClient& c) { return c.contact_action("u1", ".."); }), "/api/contacts/u1/%2E%2E"},
      {op([](dir::DirectoryClient& c) { return c.contact_action("..", "accept"); }), "/api/contacts/%2E%2E/accept"},
      {op([](dir::DirectoryClient& c) { return c.resolve_device(".."); }), "/api/devices/%2E%2E/resolve"},
  };
  for (const auto& c : cases) {
    dd.clear_requests();
    (void)run(c.call(*client));
    // The target is compared as the service recorded it, so a change made by the HTTP library on
    // the way would show as well.
    EXPECT_EQ(last_request()["target"], c.target);
  }
}

// A proxy that echoes the request's headers into its refusal must not carry the token into an
// error text (which is shown and logged).
TEST_F(DirectoryClientTest, EchoedTokenIsRemovedFromErrors) {
  // The two bodies take different routes into the message: the first is not JSON and is shown as
  // text, the second is shown through its "error" field. The second holds the token twice, so
  // replacing just the first occurrence fails.
  const std::string echoes[] = {
      "GET /api/me HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n",
      nlohmann::json{{"error", "rejected " + token + " and " + token}}.dump(),
  };
  for (const auto& body : echoes) {
    dd.clear_failures();
    dd.fail({{"path", "/api/me"}, {"status", 400}, {"body", body}, {"times", 1}});
    auto r = run(client->fetch_me());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().find(token), std::string::npos) << r.error().chain();
    // The marker proves that the token was replaced in place; dropping the whole text would pass
    // the check above but lose the reason.
    EXPECT_NE(r.error().message().find("[token]"), std::string::npos) << r.error().message();
  }
}

// A device whose published address does not read no longer breaks its owner's account view or
// its contacts' lists; the service itself refuses such an address when it is published.
TEST_F(DirectoryClientTest, UnreadablePublishedAddressReadsAsNone) {
  // Bob and Ann become contacts first, because his device must show up both in her contact list
  // and in his own account.
  auto bob_device = endpoint_id();
  auto bob = dir::DirectoryClient::create(dd.base(), dd.sign_in("bob@example.org", "Bob", bob_device));
  ASSERT_EQ(outcome(run(bob->request_contact("ann@example.org", std::nullopt))), "ok");
  auto pending = run(client->list_contacts());
  // The size is read only if the call succeeded, thanks to the short-circuit, and the index below
  // relies on there being an entry.
  ASSERT_TRUE(pending && pending->size() == 1);
  ASSERT_EQ(outcome(run(client->contact_action((*pending)[0].user.id, "accept"))), "ok");

  // Sent by hand rather than through the client, whose EndpointAddr is built from a real key and
  // could not carry "not-a-key". Signing in again with the same device id supplies a token for it.
  auto refused = dd.http("POST", "/api/devices/addr", R"({"addr":{"id":"not-a-key","addrs":[]}})",
                         "application/json", dd.sign_in("bob@example.org", "Bob", bob_device));
  EXPECT_EQ(refused.status, 400) << refused.body;
  // The control endpoint stores the address without the check that refused it above, which puts
  // the unreadable value in place.
  dd.control("POST", "/_control/devices/addr", {{"device_id", bob_device}, {"addr", {{"id", "not-a-key"}, {"addrs", nlohmann::json::array()}}}});

  auto contacts = run(client->list_contacts());
  ASSERT_TRUE(contacts) << contacts.error().chain();
  ASSERT_EQ(contacts->size(), 1u);
  ASSERT_EQ((*contacts)[0].devices.size(), 1u);
  EXPECT_EQ((*contacts)[0].devices[0].id, bob_device);
  // The device stays in the list under its id; just its address reads as absent.
  EXPECT_FALSE((*contacts)[0].devices[0].addr);
  // The owner's view goes through a different reply, fetch_me, so it is checked on its own.
  auto me = run(bob->fetch_me());
  ASSERT_TRUE(me) << me.error().chain();
  EXPECT_EQ(me->user.name, "Bob");
  ASSERT_FALSE(me->devices.empty());
  EXPECT_FALSE(me->devices[0].addr);
}

// Over HTTPS, the client trusts the authority it is given and refuses a certificate for another
// name or one that has expired; verification is never turned off.
TEST(DirectoryClientTls, TrustsTheGivenAuthorityAndRefusesBadCertificates) {
  // One set of certificates serves both halves of the test, so the authority handed to the client
  // is the same in each.
  devdir::TestCertificates certs;
  const std::string device = endpoint_id();
  {
    devdir::Harness dd(devdir::TestCertificates::serve(certs.valid), certs.ca());
    // Makes sure that the harness really serves HTTPS; over plain HTTP the certificate checks
    // below would mean nothing.
    ASSERT_EQ(dd.base().rfind("https://", 0), 0u) << dd.base();
    auto token = dd.sign_in("ann@example.org", "Ann", device);
    dir::DirectoryClientOptions trusted;
    trusted.ca_file = certs.ca();
    auto client = dir::DirectoryClient::create(dd.base(), token, trusted);
    auto me = run(client->fetch_me());
    ASSERT_TRUE(me) << me.error().chain();
    EXPECT_EQ(me->user.name, "Ann");
    // The system's store does not hold the test authority.
    auto untrusted = dir::DirectoryClient::create(dd.base(), token);
    // The address and token are those that just worked, so the missing ca_file is the one
    // difference. The failure is a "calling" error, meaning that no reply was accepted.
    auto refused = run(untrusted->fetch_me());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "calling /api/me");
  }
  // Both run with the right authority given, so knowing the authority is not enough: the name and
  // the dates have to fit too.
  for (const auto* pair : {&certs.other_name, &certs.expired}) {
    devdir::Harness dd(devdir::TestCertificates::serve(*pair));
    dir::DirectoryClientOptions trusted;
    trusted.ca_file = certs.ca();
    // The token is a placeholder that no sign-in issued. It plays no part, because the connection
    // has to fail before the service could judge it, and the relay list needs no token anyway.
    auto client = dir::DirectoryClient::create(dd.base(), std::string("t"), trusted);
    auto r = run(client->relays());
    ASSERT_FALSE(r) << pair->cert;
    EXPECT_EQ(r.error().message(), "calling /api/relays") << pair->cert;
  }
}
