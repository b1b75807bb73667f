// The command bridge: the program's 27 commands. Commands that only read or change local state
// answer at once on the main thread; those that wait on the directory service, the node or the
// updater run as tasks on the run time, so the main thread never waits.
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "program.hpp"
#include "text.hpp"
#include "zolva/base/log.hpp"
#include "zolva/core/util.hpp"
#include "zolva/shell/opener.hpp"

namespace zolva::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using desktop::Engine;
using shell::Invocation;
using shell::Reply;

// Goes through text because ordered_json and plain json are different types and the reply is given
// the plain one. Plain json sorts object keys, so the field order of T does not survive.
template <class T>
nlohmann::json as_json(const T& value) {
  nlohmann::ordered_json j = value;
  return nlohmann::json::parse(j.dump());
}

// Reads the arguments; on the first bad one answers its text and gives nullopt.
#define ZOLVA_ARG(var, reader, key)            \
  auto var = shell::reader(call, key);         \
  if (!var) {                                  \
    call.reply.reject(var.error().message());  \
    return;                                    \
  }

void push_state(Engine& engine) { engine.emit_state(); }

// ---- main-thread commands ---------------------------------------------------------------------

void get_state(Program& p, Invocation& call) {
  // The engine's serializer yields text, which is parsed back because the reply takes a JSON
  // value; passing the text itself would give the page one quoted string.
  call.reply.resolve(nlohmann::json::parse(desktop::to_json_string(p.engine->ui_state())));
}

void list_transfers(Program& p, Invocation& call) {
  // Without a node the answer is an empty list and not an error, so the page handles one shape in
  // both cases.
  if (!p.engine->node()) {
    call.reply.resolve(nlohmann::json::array());
    return;
  }
  call.reply.resolve(nlohmann::json::parse(desktop::to_json_string(p.engine->ui_transfers())));
}

void cancel_transfer(Program& p, Invocation& call) {
  ZOLVA_ARG(id, arg_string, "id");
  // A malformed id is rejected, which keeps it apart from the plain false below.
  auto parsed = core::util::parse_hex16(*id);
  if (!parsed) {
    call.reply.reject("bad id");
    return;
  }
  auto node = p.engine->node();
  // With no node there is nothing to cancel, so a well-formed id resolves to false.
  call.reply.resolve(node ? node->cancel(*parsed) : false);
}

void approve_transfer(Program& p, Invocation& call) {
  ZOLVA_ARG(id, arg_string, "id");
  // Both arguments are read before the engine is touched, so a missing or mistyped flag leaves the
  // transfer undecided.
  ZOLVA_ARG(accept, arg_bool, "accept");
  call.reply.resolve(p.engine->approve_transfer(*id, *accept));
}

void set_auto_accept(Program& p, Invocation& call) {
  ZOLVA_ARG(user, arg_string, "userId");
  ZOLVA_ARG(enabled, arg_bool, "enabled");
  p.engine->set_auto_accept(*user, *enabled);
  call.reply.resolve(nullptr);
}

void restart_to_update(Program& p, Invocation& call) {
  // Returns only when the update could not be installed or the restart failed.
  call.reply.reject(p.engine->restart_to_update().message());
}

void clear_finished(Program& p, Invocation& call) {
  // Having no node is not an error here: the state is still pushed and the command still succeeds.
  if (auto node = p.engine->node()) node->forget_finished();
  push_state(*p.engine);
  call.reply.resolve(nullptr);
}

void set_contact_folder(Program& p, Invocation& call) {
  ZOLVA_ARG(user, arg_string, "userId");
  ZOLVA_ARG(path, arg_optional_string, "path");
  // The argument has two layers: the macro has dealt with a failed read, and what is left is an
  // optional string. Null and "" both erase the user's entry, so no empty folder is stored. The
  // lambda borrows locals of this call and must not be kept after it.
  p.engine->update_settings([&](desktop::Settings& s) {
    if (*path && !(*path)->empty()) {
      s.contact_folders[*user] = **path;
    } else {
      s.contact_folders.erase(*user);
    }
  });
  p.engine->save_settings();
  push_state(*p.engine);
  call.reply.resolve(nullptr);
}

void set_download_dir(Program& p, Invocation& call) {
  ZOLVA_ARG(path, arg_optional_string, "path");
  // Null and "" both become nullopt, so the setting holds either a non-empty path or nothing.
  // "/data/in" is stored as it stands.
  std::optional<std::string> dir = *path && !(*path)->empty() ? *path : std::nullopt;
  p.engine->update_settings([&](desktop::Settings& s) { s.download_dir = dir; });
  p.engine->save_settings();
  push_state(*p.engine);
  call.reply.resolve(nullptr);
}

void set_autostart(Program& p, Invocation& call) {
  ZOLVA_ARG(enabled, arg_bool, "enabled");
  // The system's start-up entry is changed before the setting. If that fails, the command ends
  // here and the saved setting keeps its old value, so the two do not drift apart.
  auto done = *enabled ? p.autostart.enable() : p.autostart.disable();
  if (!done) {
    call.reply.reject(done.error().message());
    return;
  }
  p.engine->update_settings([&](desktop::Settings& s) { s.autostart = *enabled; });
  p.engine->save_settings();
  push_state(*p.engine);
  call.reply.resolve(nullptr);
}

void set_notifications(Program& p, Invocation& call) {
  ZOLVA_ARG(enabled, arg_bool, "enabled");
  p.engine->update_settings([&](desktop::Settings& s) { s.notifications = *enabled; });
  p.engine->save_settings();
  push_state(*p.engine);
  call.reply.resolve(nullptr);
}

void reveal_path(Program&, Invocation& call) {
  ZOLVA_ARG(path, arg_string, "path");
  std::error_code ec;
  const fs::path target(*path);
  // With an error code is_directory does not throw, and it gives false for a path that is missing
  // or unreadable. Such a path therefore takes the show_item_in_folder branch, whose own failure
  // is what the page gets to see.
  auto done = fs::is_directory(target, ec) ? shell::open_folder(target) : shell::show_item_in_folder(target);
  if (!done) {
    call.reply.reject(done.error().message());
    return;
  }
  call.reply.resolve(nullptr);
}

void open_url(Program&, Invocation& call) {
  ZOLVA_ARG(url, arg_string, "url");
  if (!is_web_url(*url)) {
    call.reply.reject("only http(s) urls");
    return;
  }
  auto done = shell::open_url(*url);
  if (!done) {
    call.reply.reject(done.error().message());
    return;
  }
  call.reply.resolve(nullptr);
}

void open_target(Program& p, Invocation& call) {
  ZOLVA_ARG(key, arg_string, "key");
  ZOLVA_ARG(title, arg_string, "title");
  // Hiding also stamps the time that toggle_popover checks, so a tray click within the next 350 ms
  // does not bring the popover back. It stays hidden even if opening the drop window fails.
  hide_popover(p);
  call.reply.answer(open_drop_window_opts(p, *key, *title, true));
}

void open_settings_window(Program& p, Invocation& call) {
  hide_popover(p);
  call.reply.answer(open_settings(p));
}

void hide_popover_window(Program& p, Invocation& call) {
  hide_popover(p);
  call.reply.resolve(nullptr);
}

void quit_app(Program& p, Invocation& call) {
  p.app->exit(0);
  call.reply.resolve(nullptr);
}

// ---- task commands ----------------------------------------------------------------------------
// Each reads its arguments in the task, runs to its end and answers.

using Task = asio::awaitable<void> (*)(std::shared_ptr<Engine>, Invocation);

// The coroutine twin of ZOLVA_ARG: a plain return is not allowed in a coroutine, so it leaves with
// co_return. It too expects the invocation to be named call.
#define ZOLVA_TASK_ARG(var, reader, key)       \
  auto var = shell::reader(call, key);         \
  if (!var) {                                  \
    call.reply.reject(var.error().message());  \
    co_return;                                 \
  }

// Engine and invocation are taken by value, here and in the other tasks, so that the coroutine
// frame owns them. References would dangle, since the task goes on after dispatch has returned.
asio::awaitable<void> login_start(std::shared_ptr<Engine> engine, Invocation call) {
  auto started = co_await engine->login_start();
  if (!started) {
    call.reply.reject(started.error().message());
    co_return;
  }
  call.reply.resolve(as_json(*started));
}

asio::awaitable<void> login_poll(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(code, arg_string, "deviceCode");
  auto polled = co_await Engine::login_poll(engine, *code);
  // The whole result is handed over, so success and failure need no separate branches here.
  call.reply.answer(polled);
}

asio::awaitable<void> logout(std::shared_ptr<Engine> engine, Invocation call) {
  co_await Engine::do_logout(engine, true);
  call.reply.resolve(nullptr);
}

asio::awaitable<void> refresh(std::shared_ptr<Engine> engine, Invocation call) {
  co_await Engine::refresh(engine);
  call.reply.resolve(nullptr);
}

asio::awaitable<void> send_files(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(paths, arg_string_list, "paths");
  ZOLVA_TASK_ARG(device, arg_string, "deviceId");
  // Both arguments are moved into the engine's coroutine and must not be read after this line.
  auto sent = co_await Engine::send_files(engine, std::move(*paths), std::move(*device));
  call.reply.answer(sent);
}

asio::awaitable<void> check_for_updates(std::shared_ptr<Engine> engine, Invocation call) {
  // The update timer makes the same call with false and drops the result; here the outcome goes
  // back to the page.
  auto checked = co_await Engine::check_updates(engine, true);
  if (!checked) {
    call.reply.reject(checked.error().message());
    co_return;
  }
  // There are two layers again: a failed check was rejected above, and a check that succeeded
  // without a value resolves to null. The page can thus tell "nothing found" from "could not
  // check".
  call.reply.resolve(*checked ? nlohmann::json(**checked) : nlohmann::json(nullptr));
}

asio::awaitable<void> contact_request(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(email, arg_string, "email");
  ZOLVA_TASK_ARG(note, arg_optional_string, "note");
  auto sent = co_await engine->dir()->request_contact(std::move(*email), std::move(*note));
  if (!sent) {
    call.reply.reject(sent.error().message());
    co_return;
  }
  // The contacts are reloaded before the reply, so the reload has run by the time the page gets
  // its answer. A refused request skips it.
  co_await Engine::refresh_contacts(engine);
  call.reply.resolve(nullptr);
}

asio::awaitable<void> contact_action(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(user, arg_string, "userId");
  ZOLVA_TASK_ARG(action, arg_string, "action");
  // The action text is passed on without being checked here; an error from the directory call
  // becomes the rejection.
  auto done = co_await engine->dir()->contact_action(std::move(*user), std::move(*action));
  if (!done) {
    call.reply.reject(done.error().message());
    co_return;
  }
  co_await Engine::refresh_contacts(engine);
  call.reply.resolve(nullptr);
}

asio::awaitable<void> set_device_name(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(name, arg_string, "name");
  // "  Desk \n" becomes "Desk", and a name made only of white space becomes empty and is rejected
  // before anything is saved.
  std::string trimmed = trim_white_space(*name);
  if (trimmed.empty()) {
    call.reply.reject("name required");
    co_return;
  }
  // The name is saved locally before the directory is asked, so it also holds while signed out,
  // when the whole block below is skipped. It stays saved if the directory then refuses the
  // rename.
  engine->update_settings([&](desktop::Settings& s) { s.device_name = trimmed; });
  engine->save_settings();
  if (engine->signed_in()) {
    auto renamed = co_await engine->dir()->rename_device(trimmed);
    if (!renamed) {
      call.reply.reject(renamed.error().message());
      co_return;
    }
    co_await Engine::refresh_me(engine);
  }
  engine->emit_state();
  call.reply.resolve(nullptr);
}

asio::awaitable<void> remove_device(std::shared_ptr<Engine> engine, Invocation call) {
  ZOLVA_TASK_ARG(device, arg_string, "deviceId");
  auto removed = co_await engine->dir()->remove_device(std::move(*device));
  if (!removed) {
    call.reply.reject(removed.error().message());
    co_return;
  }
  // Runs only after a successful removal and before the reply, so the engine's own data is
  // reloaded first.
  co_await Engine::refresh_me(engine);
  call.reply.resolve(nullptr);
}

using MainCommand = void (*)(Program&, Invocation&);

// The table is built once, on the first call, and its initialization is thread-safe. The keys are
// views of string literals, which live as long as the program; a view of a temporary string would
// dangle.
const std::unordered_map<std::string_view, MainCommand>& main_commands() {
  static const std::unordered_map<std::string_view, MainCommand> table{
      {"get_state", get_state},
      {"list_transfers", list_transfers},
      {"cancel_transfer", cancel_transfer},
      {"approve_transfer", approve_transfer},
      {"set_auto_accept", set_auto_accept},
      {"restart_to_update", restart_to_update},
      {"clear_finished", clear_finished},
      {"set_contact_folder", set_contact_folder},
      {"set_download_dir", set_download_dir},
      {"set_autostart", set_autostart},
      {"set_notifications", set_notifications},
      {"reveal_path", reveal_path},
      {"open_url", open_url},
      {"open_target", open_target},
      {"open_settings_window", open_settings_window},
      {"hide_popover_window", hide_popover_window},
      {"quit_app", quit_app},
  };
  return table;
}

// A name belongs in one table only: dispatch searches the main-thread table first, so a task
// listed under the same name would never run.
const std::unordered_map<std::string_view, Task>& task_commands() {
  static const std::unordered_map<std::string_view, Task> table{
      {"login_start", login_start},
      {"login_poll", login_poll},
      {"logout", logout},
      {"refresh", refresh},
      {"send_files", send_files},
      {"check_for_updates", check_for_updates},
      {"contact_request", contact_request},
      {"contact_action", contact_action},
      {"set_device_name", set_device_name},
      {"remove_device", remove_device},
  };
  return table;
}

}  // namespace

// True means only that the name is known. Whether the command worked is told through its reply,
// and for a task that may come long after this returns.
bool dispatch(Program& program, Invocation& call) {
  if (auto main = main_commands().find(call.command); main != main_commands().end()) {
    main->second(program, call);
    return true;
  }
  if (auto task = task_commands().find(call.command); task != task_commands().end()) {
    // The engine pointer and the invocation are copied into the task, which then runs on the run
    // time's executor. With asio::detached nobody waits for it and an exception leaving it is
    // dropped, so the page hears only what the task itself sends through the reply.
    asio::co_spawn(program.rt.executor(), task->second(program.engine, call), asio::detached);
    return true;
  }
  return false;
}

}  // namespace zolva::app
