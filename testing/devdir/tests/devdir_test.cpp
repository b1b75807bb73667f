// devdir's own behaviour where the client's tests do not reach: saved state, sign-in rules and
// the pages' handling of what users type.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <devdir/harness.hpp>

namespace {

// An endpoint id is 64 lower-case hex digits, so callers pass a character from 0-9 or a-f;
// SignInRules shows that 'A' is refused.
std::string endpoint(char c) { return std::string(64, c); }

std::string me_status(const devdir::Harness& dd, const std::string& token) {
  auto r = dd.http("GET", "/api/me", "", "application/json", token);
  return std::to_string(r.status);
}

}  // namespace

// Runs three servers in turn on one state file: the first signs in, the second finds the session
// and logs out, and the third must refuse the token, which shows that removing a session is saved
// too.
TEST(Devdir, StateFileKeepsAccountsAndSessionsAcrossRestarts) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("devdir-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = (dir / "state.json").string();
  std::string token;
  {
    // Each harness lives in its own block, so it is destroyed before the next one opens the same
    // file.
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
  // With a lifetime of zero the code has expired by the time it is polled, so the test needs no
  // sleep.
  devdir::Harness dd({"--code-expiry", "0"});
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('b')}, {"device_name", "d"}, {"platform", "linux"}});
  auto polled = dd.control("POST", "/api/auth/device/poll", {{"device_code", started["device_code"]}});
  EXPECT_EQ(polled["status"], "expired");
  // Approving an expired code gives 404, while polling its device code still reports "expired".
  EXPECT_EQ(dd.approve(started["user_code"], "ann@example.org", "Ann").status, 404);

  struct Case {
    nlohmann::json body;
    long status;
  };
  // The ids are, in turn, too short, of the right length but upper case, and missing.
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
  // Ann's first device already fills the new limit of one, so approving a second is refused with
  // 403.
  dd.control("POST", "/_control/limits", {{"email", "ann@example.org"}, {"limits", {{"max_devices", 1}}}});
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('c')}, {"device_name", "second"}, {"platform", "linux"}});
  EXPECT_EQ(dd.approve(started["user_code"], "ann@example.org", "Ann").status, 403);

  auto bob = dd.sign_in("bob@example.org", "Bob", endpoint('d'));
  auto me_bob = nlohmann::json::parse(dd.http("GET", "/api/me", "", "application/json", bob).body);
  std::string bob_id = me_bob["user"]["id"];
  // Blocking works without an earlier contact between the two, and Bob's later request to Ann then
  // fails with 403.
  EXPECT_EQ(dd.http("POST", "/api/contacts/" + bob_id + "/block", "", "application/json", ann).status, 200);
  auto refused = dd.http("POST", "/api/contacts/request", R"({"email":"ann@example.org","note":null})",
                         "application/json", bob);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(dd.http("POST", "/api/contacts/" + bob_id + "/dance", "", "application/json", ann).status, 400);
  // endpoint('d') is Bob's device. Ann has blocked him, yet the relation she is shown is "none".
  auto resolved = nlohmann::json::parse(
      dd.http("GET", "/api/devices/" + endpoint('d') + "/resolve", "", "application/json", ann).body);
  EXPECT_EQ(resolved["relation"], "none");
}

TEST(Devdir, PagesEscapeWhatTheyShow) {
  devdir::Harness dd;
  // The query decodes to <script>alert(1)</script>. Looking for the escaped form as well proves
  // that the text is shown, not merely dropped.
  auto page = dd.http("GET", "/verify?code=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
  auto started = dd.control("POST", "/api/auth/device/start",
                            {{"endpoint_id", endpoint('e')}, {"device_name", "<b>x</b>"}, {"platform", "linux"}});
  auto approved = dd.approve(started["user_code"], "eve@example.org", "<i>Eve</i>");
  EXPECT_EQ(approved.status, 200);
  EXPECT_EQ(approved.body.find("<b>"), std::string::npos);
  // Eve's account now carries a name with markup in it, so a page listing it unescaped would
  // contain the raw tag.
  auto admin = dd.http("GET", "/admin");
  EXPECT_EQ(admin.body.find("<i>"), std::string::npos);
  for (const char* p : {"/account", "/download", "/admin"}) EXPECT_EQ(dd.http("GET", p).status, 200) << p;
}
