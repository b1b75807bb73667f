// Update checks and the restart against a scripted updater.
#include <gtest/gtest.h>

#include <future>

#include "support/offline.hpp"
#include "zolva/base/log.hpp"

namespace zolva::desktop::test {
namespace {

using Outcome = base::Result<std::optional<std::string>>;

// Blocks the calling thread until the check ends. The outer result carries a failure; an empty
// inner optional means a check that succeeded without a version to offer.
Outcome check(Offline& o, bool user) { return base::block_on(o.rt, Engine::check_updates(o.engine, user)); }

// Adds one for each notification whose title matches exactly, so unrelated notices do not disturb
// the counts.
int update_notices(const FakeApp& app) {
  int n = 0;
  for (const auto& note : app.notifications()) n += note.title == "Update ready";
  return n;
}

// Follows one engine through three checks and a restart. The download counter and the notice
// counter are compared separately, because a repeated version raises only the second and a
// user-started check of a newer version only the first.
TEST(Updates, BackgroundCheckDownloadsOnceAndNotifiesEachTime) {
  Offline o;
  base::log::CaptureSink sink;
  o.fake->feed->version = "0.2.7";
  auto r = check(o, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<std::string>("0.2.7"));
  EXPECT_EQ(o.fake->feed->downloads, 1);
  EXPECT_EQ(update_notices(*o.fake), 1);
  EXPECT_EQ(o.fake->notifications().back().body,
            "Zolva 0.2.7 is downloaded. Click the menu bar icon, then Restart to update.");
  EXPECT_TRUE(sink.contains(base::log::Level::info, "update check: 0.2.7"));
  auto st = o.engine->ui_state();
  EXPECT_EQ(st.update_ready, std::optional<std::string>("0.2.7"));
  EXPECT_FALSE(st.update_checking);
  // The same version again: no second download, but the notice again.
  r = check(o, false);
  EXPECT_EQ(*r, std::optional<std::string>("0.2.7"));
  EXPECT_EQ(o.fake->feed->downloads, 1);
  EXPECT_EQ(update_notices(*o.fake), 2);
  // A user-started check says nothing; a newer version replaces the package.
  o.fake->feed->version = "0.2.8";
  r = check(o, true);
  EXPECT_EQ(*r, std::optional<std::string>("0.2.8"));
  EXPECT_EQ(o.fake->feed->downloads, 2);
  EXPECT_EQ(update_notices(*o.fake), 2);
  // The scripted restart comes back with an error instead of ending the process, so the message
  // below shows the call got past the install. The installed list holds 0.2.8 alone: the 0.2.7
  // package was replaced before it was ever installed.
  auto err = o.engine->restart_to_update();
  EXPECT_EQ(o.fake->feed->installed, std::vector<std::string>{"package 0.2.8"});
  EXPECT_EQ(o.fake->feed->restarts, 1);
  EXPECT_EQ(err.message(), "restart refused in tests");
}

// The last error and the ready version are kept independently: a later successful check clears the
// error, while a failed one leaves the ready version in place.
TEST(Updates, UpToDateAndErrorsAreKeptUntilTheNextCheck) {
  Offline o;
  base::log::CaptureSink sink;
  auto r = check(o, true);
  ASSERT_TRUE(r);
  // The check itself succeeded; it is the optional inside that is empty.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(sink.contains(base::log::Level::info, "update check: up to date"));
  o.fake->feed->version = "0.2.7";
  ASSERT_TRUE(check(o, true));
  o.fake->feed->check_error = "feed unreachable";
  r = check(o, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "feed unreachable");
  EXPECT_TRUE(sink.contains(base::log::Level::warn, "update check failed: feed unreachable"));
  auto st = o.engine->ui_state();
  EXPECT_EQ(st.update_error, std::optional<std::string>("feed unreachable"));
  EXPECT_EQ(st.update_ready, std::optional<std::string>("0.2.7"));  // still ready
  o.fake->feed->check_error.reset();
  // With no version on offer the check succeeds as up to date, which is enough to clear the stored
  // error.
  o.fake->feed->version.reset();
  ASSERT_TRUE(check(o, false));
  EXPECT_FALSE(o.engine->ui_state().update_error);
  // Failures of obtaining the updater and of the download are errors too.
  o.fake->feed->updater_error = "no updater configured";
  EXPECT_EQ(check(o, true).error().message(), "no updater configured");
  o.fake->feed->updater_error.reset();
  o.fake->feed->version = "0.3.0";
  o.fake->feed->download_error = "signature mismatch";
  EXPECT_EQ(check(o, true).error().message(), "signature mismatch");
  // The failed download of 0.3.0 does not displace 0.2.7, which was fetched earlier and stays
  // ready.
  EXPECT_EQ(o.engine->ui_state().update_ready, std::optional<std::string>("0.2.7"));
}

TEST(Updates, AnOverlappingCheckReturnsAtOnceWithTheReadyVersion) {
  Offline o;
  o.fake->feed->version = "0.2.7";
  {
    // The flag is changed under the feed's mutex because the check reads it from another thread.
    std::lock_guard lock(o.fake->feed->mu);
    o.fake->feed->hold_check = true;
  }
  // The held check blocks its caller, so it needs a thread of its own while this one starts the
  // second.
  auto first = std::async(std::launch::async, [&] { return check(o, true); });
  // Waits until the first check is marked as running; otherwise the second could get in first and
  // be the one held, with nobody left to release it.
  ASSERT_TRUE(o.fake->wait_until([&] { return o.engine->ui_state().update_checking; }));
  auto second = check(o, true);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // nothing ready yet
  {
    std::lock_guard lock(o.fake->feed->mu);
    o.fake->feed->hold_check = false;
  }
  // Wakes the held check after the flag has been cleared and the lock released, so it can take the
  // mutex and see the new value.
  o.fake->feed->cv.notify_all();
  EXPECT_EQ(*first.get(), std::optional<std::string>("0.2.7"));
  std::lock_guard lock(o.fake->feed->mu);
  // One check in total: the overlapping call was answered without reaching the feed.
  EXPECT_EQ(o.fake->feed->checks, 1);
}

// Separates the package waiting to be installed from the version shown as ready. A failed install
// uses up the package, so no restart follows and a second attempt finds nothing downloaded, yet
// the UI state still names 0.2.7.
TEST(Updates, RestartWithNothingPendingAndAFailedInstall) {
  Offline o;
  EXPECT_EQ(o.engine->restart_to_update().message(), "no update has been downloaded yet");
  o.fake->feed->version = "0.2.7";
  ASSERT_TRUE(check(o, true));
  o.fake->feed->install_error = "disk full";
  EXPECT_EQ(o.engine->restart_to_update().message(), "disk full");
  EXPECT_EQ(o.fake->feed->restarts, 0);
  EXPECT_EQ(o.engine->restart_to_update().message(), "no update has been downloaded yet");
  EXPECT_EQ(o.engine->ui_state().update_ready, std::optional<std::string>("0.2.7"));
}

}  // namespace
}  // namespace zolva::desktop::test
