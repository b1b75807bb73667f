// devdir's own behaviour where the client's tests do not reach: saved state, sign-in rules and
// the pages' handling of what users type.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <devdir/harness.hpp>

namespace {

// Sixty-four copies of c, in the shape of an endpoint id. The character has to be a lowercase hex
// digit: SignInRules expects 64 copies of 'A' to be refused.
std::string endpoint(char c) { return std::string(64, c); }

std::string me_status(const devdir::Harness& dd, const std::string& token) {
  auto r = dd.http("GET", "/api/me", "", "application/json", token);
  return std::to_string(r.status);
}

}  // namespace

// Three servers run in turn on one state file, each in its own block so that it is gone before the
// next one starts. The token from the first must work on the second, and the logout done on the
// second must hold on the third.
TEST(Devdir, StateFileKeepsAccountsAndSessionsAcrossRestarts) {
  // The process id keeps test processes that run at the same time out of each other's state file.
  auto dir = std::filesystem::temp_directory_path() / ("devdir-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "state.json").string();
  std::string token;
  {
    devdir::Harness dd({"--state", file});
    token = dd.sign_in("ann@example.org", "Ann", endpoint('a'));
    EXPECT_EQ(me_status(dd, token), "200");
  }
  {
    devdir::Harness dd({"--state", file});
    EXPECT_EQ(me_status(dd, token), "200");
    auto me = nlohmann::json::parse(dd.http("GET", "/api/me", "", "application/json", token).body);
    EXPECT_EQ(me["user"]["name"], "Ann");
    dd.http("POST", "/api/auth/logout", "", "application/json", token);
  }
  {
    devdir::Harness dd({"--state", file});
    EXPECT_EQ(me_status(dd, token), "401");
  }
  std::filesystem::remove_all(dir);
}

TEST(Devdir, SignInRules) {
  // With an expiry of 0 the code has run out by the first poll. The poll reports that as a status
  // in its body, while approving with the user code gets 404.
  devdir::Harness dd({"--code-expiry", "0"});
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('b')}, {"device_name", "d"}, {"platform", "linux"}});
  auto polled = dd.control("POST", "/api/auth/device/poll", {{"device_code", started["device_code"]}});
  EXPECT_EQ(polled["status"], "expired");
  EXPECT_EQ(dd.approve(started["user_code"], "ann@example.org", "Ann").status, 404);

  struct Case {
    nlohmann::json body;
    long status;
  };
  // In order: an id that is too short, one of the right length in uppercase, and none at all.
  const Case bad[] = {
      {{{"endpoint_id", "ABC"}, {"device_name", "d"}, {"platform", "linux"}}, 400},
      {{{"endpoint_id", std::string(64, 'A')}, {"device_name", "d"}, {"platform", "linux"}}, 400},
      {{{"device_name", "d"}, {"platform", "linux"}}, 400},
  };
  for (const auto& c : bad) EXPECT_EQ(dd.http("POST", "/api/auth/device/start", c.body.dump()).status, c.status);
  EXPECT_EQ(dd.http("POST", "/api/auth/device/poll", R"({"device_code":"nope"})").status, 404);
}

TEST(Devdir, DeviceLimitAndContactBlocking) {
  devdir::Harness dd;
  auto ann = dd.sign_in("ann@example.org", "Ann", endpoint('a'));
  // Ann's sign-in already gave her one device, so a limit of 1 leaves no room. Starting the second
  // sign-in still yields a user code; the refusal comes at approval.
  dd.control("POST", "/_control/limits", {{"email", "ann@example.org"}, {"limits", {{"max_devices", 1}}}});
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('c')}, {"device_name", "second"}, {"platform", "linux"}});
  EXPECT_EQ(dd.approve(started["user_code"], "ann@example.org", "Ann").status, 403);

  auto bob = dd.sign_in("bob@example.org", "Bob", endpoint('d'));
  auto me_bob = nlohmann::json::parse(dd.http("GET", "/api/me", "", "application/json", bob).body);
  std::string bob_id = me_bob["user"]["id"];
  // Ann blocks Bob with no earlier contact between them; the block alone must turn his later
  // request into a 403.
  EXPECT_EQ(dd.http("POST", "/api/contacts/" + bob_id + "/block", "", "application/json", ann).status, 200);
  auto refused = dd.http("POST", "/api/contacts/request", R"({"email":"ann@example.org","note":null})",
                         "application/json", bob);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(dd.http("POST", "/api/contacts/" + bob_id + "/dance", "", "application/json", ann).status, 400);
  auto resolved = nlohmann::json::parse(
      dd.http("GET", "/api/devices/" + endpoint('d') + "/resolve", "", "application/json", ann).body);
  EXPECT_EQ(resolved["relation"], "none");
}

TEST(Devdir, PagesEscapeWhatTheyShow) {
  devdir::Harness dd;
  // The code is a percent-encoded script element. Looking for the escaped form as well shows that
  // the page repeats the text; a page that dropped it would pass the first check too.
  auto page = dd.http("GET", "/verify?code=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('e')}, {"device_name", "<b>x</b>"}, {"platform", "linux"}});
  auto approved = dd.approve(started["user_code"], "eve@example.org", "<i>Eve</i>");
  EXPECT_EQ(approved.status, 200);
  // The device name carries the bold tag and the account name the italic one. The pages' own
  // markup has to do without these bare tags, or the searches here and below fail.
  EXPECT_EQ(approved.body.find("<b>"), std::string::npos);
  auto admin = dd.http("GET", "/admin");
  EXPECT_EQ(admin.body.find("<i>"), std::string::npos);
  for (const char* p : {"/account", "/download", "/admin"}) EXPECT_EQ(dd.http("GET", p).status, 200) << p;
}

// An approved code answers "approved" again, with the same token, for the grace time: a device
// whose first approved reply was lost is not stranded. After it the code is gone.
TEST(Devdir, ApprovedCodeAnswersAgainForItsGraceTime) {
  for (const char* grace : {"60", "0"}) {
    devdir::Harness dd({"--approved-grace", grace});
    auto started = dd.control("POST", "/api/auth/device/start",
                              {{"endpoint_id", endpoint('c')}, {"device_name", "d"}, {"platform", "linux"}});
    ASSERT_EQ(dd.approve(started["user_code"], "ann@example.org", "Ann").status, 200);
    const std::string poll = nlohmann::json{{"device_code", started["device_code"]}}.dump();
    auto first = dd.http("POST", "/api/auth/device/poll", poll);
    ASSERT_EQ(first.status, 200) << first.body;
    auto token = nlohmann::json::parse(first.body)["token"].get<std::string>();
    auto again = dd.http("POST", "/api/auth/device/poll", poll);
    // With a grace of 0 the first poll still hands over the token, and the code is gone by the
    // second.
    if (std::string(grace) == "0") {
      EXPECT_EQ(again.status, 404) << again.body;
    } else {
      ASSERT_EQ(again.status, 200) << again.body;
      EXPECT_EQ(nlohmann::json::parse(again.body)["token"], token);
    }
    // The token outlives its code: it works whether or not the code still answers.
    EXPECT_EQ(me_status(dd, token), "200");
  }
}

// Published addresses are refused unless a client can read them.
TEST(Devdir, PublishedAddressesMustRead) {
  devdir::Harness dd;
  const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  auto token = dd.sign_in("ann@example.org", "Ann", endpoint('d'));
  struct Case {
    std::string addr;
    long status;
  };
  // The one good address comes first, and the last check relies on that. The refused ones follow:
  // an id that is no key, an Ip entry without address and port, and a missing addrs list.
  const Case cases[] = {
      {R"({"id":")" + key + R"(","addrs":[{"Ip":"127.0.0.1:4000"},{"Relay":"https://relay.example.org/"}]})", 200},
      {R"({"id":"not-a-key","addrs":[]})", 400},
      {R"({"id":")" + key + R"(","addrs":[{"Ip":"nowhere"}]})", 400},
      {R"({"id":")" + key + R"("})", 400},
  };
  for (const auto& c : cases) {
    auto r = dd.http("POST", "/api/devices/addr", R"({"addr":)" + c.addr + "}", "application/json", token);
    EXPECT_EQ(r.status, c.status) << c.addr << ": " << r.body;
  }
  // The first case's address is still there, so the refused posts after it neither replaced nor
  // cleared it.
  auto me = nlohmann::json::parse(dd.http("GET", "/api/me", "", "application/json", token).body);
  EXPECT_EQ(me["devices"][0]["addr"]["addrs"][0]["Ip"], "127.0.0.1:4000");
}
