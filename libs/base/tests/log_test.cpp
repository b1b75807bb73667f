/*
 * Checks how a filter directive becomes a level per target, and how the installed filter decides
 * which log calls reach a capture sink. The filter tests look up levels in Filter values and leave
 * the installed filter alone; the capture tests log through the installed one and read the records
 * back from the sink. That filter and the environment variable belong to the whole process, so the
 * fixture saves both before a test and puts both back after it.
 */
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zolva/base/log.hpp"

namespace zolva::base::log {
namespace {

// Restores the process-wide filter and ZOLVA_LOG after a test changes them.
class LogTest : public ::testing::Test {
 protected:
  // set_filter returns the filter it replaces, so one call both installs the default for the test
  // and saves what was there.
  void SetUp() override {
    saved_ = set_filter(Filter::default_filter());
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves saved_env_ empty, which TearDown can tell from a variable set to empty text.
    if (const char* v = std::getenv(kFilterEnvVar)) saved_env_ = v;
  }
  void TearDown() override {
    (void)set_filter(saved_);
    if (saved_env_) {
      setenv(kFilterEnvVar, saved_env_->c_str(), 1);
    } else {
      unsetenv(kFilterEnvVar);
    }
  }

 private:
  Filter saved_ = Filter::default_filter();
  std::optional<std::string> saved_env_;
};

struct FilterCase {
  const char* directive;
  const char* target;
  Level most_verbose;  // the level_for the target
};

// The target "zolva_desktop_lib::engine" starts with "zolva_desktop" and so gets info, while
// "webkit::network" matches no entry and gets the bare warn.
TEST_F(LogTest, FilterPicksTheLongestMatchingPrefix) {
  const FilterCase cases[] = {
      // The default directive.
      {"zolva_core=info,zolva_desktop=info,warn", "zolva_desktop_lib::engine", Level::info},
      {"zolva_core=info,zolva_desktop=info,warn", "zolva_core::transfer::recv", Level::info},
      {"zolva_core=info,zolva_desktop=info,warn", "zolva_core", Level::info},
      {"zolva_core=info,zolva_desktop=info,warn", "webkit::network", Level::warn},
      {"zolva_core=info,zolva_desktop=info,warn", "zolva_net::endpoint", Level::warn},
      // A prefix matches by text, not by module boundary.
      {"zolva=debug,error", "zolva_anything", Level::debug},
      {"zolva_core=debug,error", "zolva_cor", Level::error},
      // Longest match wins, whatever the order of the entries.
      {"zolva_core=info,zolva_core::transfer=trace,warn", "zolva_core::transfer::send", Level::trace},
      {"zolva_core::transfer=trace,zolva_core=info,warn", "zolva_core::transfer::send", Level::trace},
      {"zolva_core::transfer=trace,zolva_core=info,warn", "zolva_core::node", Level::info},
      // The bare level is the default; without one only errors pass; the last bare level counts.
      {"debug", "anything", Level::debug},
      {"zolva_core=info", "other", Level::error},
      {"warn,zolva_core=info,trace", "other", Level::trace},
      // A later entry for the same target replaces the earlier one.
      {"zolva_core=info,zolva_core=error", "zolva_core", Level::error},
      // Case and surrounding spaces do not matter; an empty entry is passed over.
      {" zolva_core = DEBUG , Warn ,", "zolva_core::x", Level::debug},
      {"zolva_core=Off,info", "zolva_core::x", Level::off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directive) + " / " + c.target);
    auto f = Filter::parse(c.directive);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->level_for(c.target), c.most_verbose);
  }
}

// An event passes when it is no more verbose than its target's level: hyper::client falls to warn,
// so warn and error pass and info does not.
TEST_F(LogTest, EnabledComparesAgainstTheTargetsLevel) {
  const auto f = Filter::default_filter();
  struct Case {
    const char* target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"zolva_desktop_lib::engine", Level::info, true},
      {"zolva_desktop_lib::engine", Level::debug, false},
      {"zolva_core::transfer::recv", Level::warn, true},
      {"hyper::client", Level::info, false},
      {"hyper::client", Level::warn, true},
      {"hyper::client", Level::error, true},
      {"zolva_core", Level::off, false},  // "off" is not an event level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " at " + std::string(level_name(c.level)));
    EXPECT_EQ(f.enabled(c.target, c.level), c.enabled);
  }
  EXPECT_FALSE(Filter::parse("off")->enabled("x", Level::error));
}

// One bad entry spoils the whole directive: "zolva_core=info,warn,bogus" gives no filter, although
// its first two entries are valid.
TEST_F(LogTest, UnparsableDirectivesAreRejectedWhole) {
  const char* bad[] = {
      "",
      "   ",
      ",",
      "zolva_core=verbose,warn",  // unknown level
      "=info",                    // empty target
      "zolva_core=",              // missing level
      "garbage",                  // bare word that is no level
      "zolva core=info",          // space inside a target
      "zolva_core=info=debug",
      "zolva_core=info,warn,bogus",
      "zolva_core=info;warn",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

TEST_F(LogTest, EnvironmentFilterFallsBackToTheDefaultDirective) {
  const char* targets[] = {"zolva_desktop_lib::engine", "zolva_core::x", "gtk", "zolva_net::endpoint"};
  // Compares by lookup: the first two targets match named entries of the default directive and the
  // other two fall through to its bare level, so both kinds of result are covered.
  const auto expect_default = [&](const char* why) {
    SCOPED_TRACE(why);
    const auto f = Filter::from_env();
    for (const char* t : targets) EXPECT_EQ(f.level_for(t), Filter::default_filter().level_for(t)) << t;
  };
  unsetenv(kFilterEnvVar);
  expect_default("unset");
  setenv(kFilterEnvVar, "zolva_core=loud", 1);
  expect_default("unknown level");
  setenv(kFilterEnvVar, "", 1);
  expect_default("empty");

  // With no bare level here, a target outside gtk gets error, not the level the default directive
  // would give it, which shows that the two are not merged.
  setenv(kFilterEnvVar, "gtk=trace", 1);
  const auto f = Filter::from_env();
  EXPECT_EQ(f.level_for("gtk::widget"), Level::trace);
  EXPECT_EQ(f.level_for("zolva_core::x"), Level::error) << "a valid directive is taken as it is";

  auto d = Filter::default_filter();
  EXPECT_EQ(d.level_for("zolva_desktop_lib::engine"), Level::info);
  EXPECT_EQ(d.level_for("glib"), Level::warn);
  // 15 characters for the core entry, 18 for the desktop entry, 4 for warn and 2 commas make 39.
  EXPECT_EQ(kDefaultDirective.size(), 39u);
}

TEST_F(LogTest, SecondInstallFails) {
  // The first install may have happened in an earlier repetition of this test.
  (void)init();
  auto again = init();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Unable to install global subscriber");
}

// Of the four calls two are kept: debug is more verbose than the desktop target's info, and info
// is more verbose than the warn that libsoup falls to.
TEST_F(LogTest, CaptureSinkRecordsWhatPassesTheFilter) {
  (void)set_filter(Filter::default_filter());
  CaptureSink sink;
  info("zolva_desktop_lib::engine", "engine {} started", 7);
  debug("zolva_desktop_lib::engine", "hidden detail");
  info("libsoup", "platform chatter");
  warn("libsoup", "platform warning");
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[0].target, "zolva_desktop_lib::engine");
  EXPECT_EQ(lines[0].message, "engine 7 started");
  EXPECT_EQ(lines[1].level, Level::warn);
  EXPECT_TRUE(sink.contains("platform warning"));
  EXPECT_TRUE(sink.contains(Level::warn, "platform"));
  EXPECT_FALSE(sink.contains(Level::info, "platform"));
  EXPECT_FALSE(sink.contains("hidden"));

  (void)set_filter(*Filter::parse("zolva_desktop_lib=debug,off"));
  // The sink made earlier follows the new filter, so what counts is the filter in force at the
  // call.
  debug("zolva_desktop_lib::engine", "now visible");
  error("libsoup", "silenced");
  EXPECT_TRUE(sink.contains("now visible"));
  EXPECT_FALSE(sink.contains("silenced"));
}

// The target "t" falls to the default's bare warn, so these warnings pass. A line goes to both
// live sinks, and the end of the inner one must not detach the outer.
TEST_F(LogTest, CaptureSinkStopsRecordingWhenGoneAndSinksNest) {
  CaptureSink outer;
  {
    CaptureSink inner;
    warn("t", "both");
    EXPECT_TRUE(inner.contains("both"));
  }
  warn("t", "outer only");
  EXPECT_TRUE(outer.contains("both"));
  EXPECT_TRUE(outer.contains("outer only"));
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  CaptureSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) warn("zolva_core::stress", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  // next[t] is the line number expected from thread t. Lines of different threads may mix freely,
  // but those of one thread must arrive as 0, 1, 2 and so on.
  std::vector<int> next(8, 0);
  bool ordered = true;
  for (const auto& l : sink.lines()) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.message.c_str(), "thread %d line %d", &t, &i), 2) << l.message;
    if (i != next[t]) ordered = false;
    next[t] = i + 1;
  }
  EXPECT_TRUE(ordered);
  // A slot holds the last number seen plus one, so 200 means that the thread's final line, 199,
  // arrived too.
  EXPECT_EQ(next, std::vector<int>(8, 200));
}

}  // namespace
}  // namespace zolva::base::log
