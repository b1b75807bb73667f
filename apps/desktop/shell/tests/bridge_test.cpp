// The command bridge and events through real web views: the injected object, answers now and
// later from other threads, errors, unknown commands, the shell's permission set, and events.
#include <thread>

#include "support.hpp"

namespace zolva::shell::testing {
namespace {

// Each command in the handler stands for one way a call can end: answered at once, refused,
// answered later, never answered, or not known. Returning true means the command was taken, and
// false lets the shell tell the page that it was not found.
class BridgeTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to look for itself
    // before it touches `app`.
    if (IsSkipped() || !app) return;
    app->set_command_handler([this](Invocation& call) {
      // Recorded before the name is looked at, so unknown commands are listed too; an echo from
      // the popover becomes "echo@popover".
      calls.push_back(call.command + "@" + call.window);
      if (call.command == "echo") {
        call.reply.resolve(call.args);
      } else if (call.command == "fail") {
        call.reply.reject("it went wrong");
      } else if (call.command == "later") {
        // Answered from another thread, after a delay that lets other calls overtake it.
        auto reply = call.reply;
        auto n = arg_number(call, "n");
        // `reply` and `n` are copied because the detached thread goes on after the handler has
        // returned and `call` may be gone. A missing `n` becomes -1.
        std::thread([reply, n = n ? *n : -1] {
          // A higher `n` waits less: n = 0 sleeps 50 ms and n = 7 only 15 ms, so calls made in
          // ascending order tend to be answered in descending order.
          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(50 - n * 5)));
          reply.resolve(n);
        }).detach();
      } else if (call.command == "needs_bool") {
        auto v = arg_bool(call, "enabled");
        // The comma expression rejects and then returns true. The command is known even if its
        // argument is bad; false would report it as not found and hide the argument error.
        if (!v) return call.reply.reject(v.error().message()), true;
        call.reply.resolve(*v);
      } else if (call.command == "dropped") {
        // Never answered: the page must still hear back.
      } else {
        return false;
      }
      return true;
    });
  }
  std::vector<std::string> calls;
};

TEST_F(BridgeTest, InvokeRoundTripsResultsAndErrors) {
  auto w = open({.label = "popover", .url = "index.html", .visible = false});
  ASSERT_TRUE(w);
  EXPECT_EQ(page_eval(*w, "return await window.__zolva.invoke('echo', {a: 1, s: 'é ✓', l: [1, null]});"),
            nlohmann::json({{"a", 1}, {"s", "é ✓"}, {"l", {1, nullptr}}}));
  // Arguments left out reach the handler as an empty object, not as null.
  EXPECT_EQ(page_eval(*w, "return await window.__zolva.invoke('echo');"), nlohmann::json::object());
  auto err = page_eval(*w, "try { await window.__zolva.invoke('fail', {}); return 'resolved'; } "
                           "catch (e) { return {isError: e instanceof Error, message: e.message}; }");
  EXPECT_EQ(err, nlohmann::json({{"isError", true}, {"message", "it went wrong"}}));
  // Nothing catches the rejection inside this script, so page_eval hands it back as an object with
  // an `error` key.
  EXPECT_EQ(page_eval(*w, "await window.__zolva.invoke('no_such_thing', {});"),
            nlohmann::json({{"error", "Command no_such_thing not found"}}));
  EXPECT_EQ(page_eval(*w, "await window.__zolva.invoke('needs_bool', {});"),
            nlohmann::json({{"error", "invalid args `enabled` for command `needs_bool`: command "
                                      "needs_bool missing required key enabled"}}));
  // False is a real value here: the handler's `!v` asks whether the argument was readable, and
  // `*v` is the answer itself.
  EXPECT_EQ(page_eval(*w, "return await window.__zolva.invoke('needs_bool', {enabled: false});"),
            false);
  EXPECT_EQ(page_eval(*w, "await window.__zolva.invoke('dropped', {});"),
            nlohmann::json({{"error", "command `dropped` got no answer"}}));
  EXPECT_EQ(calls.front(), "echo@popover");
}

TEST_F(BridgeTest, ManyCallsInFlightAnswerInAnyOrder) {
  auto w = open({.label = "settings", .url = "index.html", .visible = false});
  ASSERT_TRUE(w);
  // Promise.all keeps the order of the calls, not of the answers, so 0 to 7 comes out only if each
  // late answer found its own call.
  auto r = page_eval(*w, "const ps = []; for (let n = 0; n < 8; n++) ps.push("
                         "window.__zolva.invoke('later', {n})); return await Promise.all(ps);");
  EXPECT_EQ(r, nlohmann::json({0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(BridgeTest, PageObjectCannotBeReplaced) {
  auto w = open({.label = "popover", .url = "index.html", .visible = false});
  ASSERT_TRUE(w);
  // Each assignment has its own try, so a throw from the first cannot keep the second from
  // running. Whether they throw or are ignored does not matter, only that `invoke` is still a
  // function.
  EXPECT_EQ(page_eval(*w, "try { window.__zolva = {}; } catch (e) {} "
                          "try { window.__zolva.invoke = null; } catch (e) {} "
                          "return typeof window.__zolva.invoke;"),
            "function");
}

TEST_F(BridgeTest, ShellOperationsAnswerOnlyPermittedWindows) {
  auto other = open({.label = "stranger", .url = "index.html", .visible = false});
  auto drop = open({.label = "drop-device-ab", .url = "index.html", .visible = false});
  ASSERT_TRUE(other && drop);
  EXPECT_EQ(page_eval(*other, "await window.__zolva.window.setSize(200, 200);"),
            nlohmann::json({{"error", "window `stranger` is not allowed to call `window.setSize`"}}));
  // The program's commands answer every window.
  EXPECT_EQ(page_eval(*other, "return await window.__zolva.invoke('echo', {x: 1});"),
            nlohmann::json({{"x", 1}}));
  EXPECT_EQ(page_eval(*drop, "return await window.__zolva.window.setSize(320, 240);"), nullptr);
  // The result is not checked here, because the comparison below fails with the actual size in its
  // message.
  pump_until([&] { return drop->inner_size().value_or(Size{}) == Size{320, 240}; }, 2s);
  EXPECT_EQ(drop->inner_size().value_or(Size{}), (Size{320, 240}));
  EXPECT_EQ(page_eval(*drop, "await window.__zolva.window.setSize('wide', 10);"),
            nlohmann::json({{"error", "invalid args `width` for command `window.setSize`: "
                                      "expected a number, found a string"}}));
}

TEST_F(BridgeTest, EventsReachEveryWindowOrOneLabel) {
  auto a = open({.label = "popover", .url = "index.html", .visible = false});
  auto b = open({.label = "settings", .url = "index.html", .visible = false});
  ASSERT_TRUE(a && b);
  // From another thread, as the engine would.
  std::thread([this] {
    EXPECT_TRUE(app->emit("test://one", {{"n", 1}, {"text", "all"}}));
    EXPECT_TRUE(app->emit_to("settings", "test://two", "just settings"));
    // Sent last and expected in neither window's list below.
    EXPECT_TRUE(app->emit("test://unheard", 3));
  }).detach();
  // Two events are due in `b` but only one in `a`, so `b` is the one to wait for.
  EXPECT_TRUE(pump_until([&] {
    return page_eval(*b, "return window.received.length;") == 2;
  }));
  EXPECT_EQ(page_eval(*a, "return window.received;"),
            nlohmann::json::parse(R"([{"name":"test://one","payload":{"n":1,"text":"all"}}])"));
  EXPECT_EQ(page_eval(*b, "return window.received;"),
            nlohmann::json::parse(R"([{"name":"test://one","payload":{"n":1,"text":"all"}},
                                      {"name":"test://two","payload":"just settings"}])"));
  EXPECT_FALSE(app->emit_to("nobody", "test://two", 1));
  // An ended subscription hears nothing more.
  page_eval(*a, "window.got = 0; const off = window.__zolva.listen('test://three', () => window.got++);"
                "window.offThree = off;");
  ASSERT_TRUE(app->emit("test://three", nullptr));
  pump_until([&] { return page_eval(*a, "return window.got;") == 1; }, 3s);
  page_eval(*a, "window.offThree();");
  ASSERT_TRUE(app->emit("test://three", nullptr));
  // An event that must not come cannot be waited for, so the loop runs long enough for a stray one
  // to arrive.
  pump_for(200ms);
  EXPECT_EQ(page_eval(*a, "return window.got;"), 1);
}

TEST_F(BridgeTest, CallsAfterTheLoopEndedFailInsteadOfWaiting) {
  auto w = open({.label = "popover", .url = "index.html", .visible = false});
  ASSERT_TRUE(w);
  // Asked to exit before the loop starts: run() must still return, and with this status.
  app->exit(3);
  auto status = app->run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  // With the loop over, nobody is left to answer a call from another thread. It has to fail by
  // itself, or the join below would never return.
  std::thread([&] {
    auto r = w->is_visible();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "the application has ended");
    }
  }).join();
}

}  // namespace
}  // namespace zolva::shell::testing
