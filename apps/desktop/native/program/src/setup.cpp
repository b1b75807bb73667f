// The setup step: registered state, the engine, the tray with its menu, and the four background
// tasks (update timer, engine start, event pump, refresh timer).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "program.hpp"
#include "zolva/base/log.hpp"
#include "zolva/desktop/tray.hpp"

namespace zolva::app {
namespace {

namespace asio = boost::asio;
using desktop::Engine;

// The status line of the tray menu, which the engine rewrites with the current activity.
class StatusItem final : public desktop::MenuItem {
 public:
  explicit StatusItem(Program& program) : p_(program) {}
  base::Result<void> set_text(std::string text) override {
    auto tray = p_.app->tray(kTrayId);
    if (!tray) return base::fail("the tray icon is not built yet");
    return tray->set_menu_item_text(kStatusItem, text);
  }

 private:
  Program& p_;
};

asio::awaitable<void> update_timer(std::shared_ptr<Engine> engine) {
  co_await base::sleep(engine->timings().first_update_check);
  for (;;) {
    auto checked = co_await Engine::check_updates(engine, false);
    (void)checked;
    co_await base::sleep(engine->timings().update_period);
  }
}

asio::awaitable<void> engine_start(std::shared_ptr<Engine> engine, Program* program) {
  auto started = co_await Engine::start(engine);
  if (started) co_return;
  base::log::error("zolva_desktop_lib", "engine start failed: {}", started.error().chain());
  (void)program->app->emit("zolva://fatal", started.error().message());
}

asio::awaitable<void> refresh_timer(std::shared_ptr<Engine> engine) {
  base::Interval ticks(engine->timings().refresh_period);
  for (;;) {
    co_await ticks.tick();
    if (engine->signed_in()) co_await Engine::refresh(engine);
  }
}

// The embedded PNG is checked by decoding it, as the tray will.
bool decodes_as_png(std::span<const std::uint8_t> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) != 0 &&
                  gdk_pixbuf_loader_close(loader, nullptr) != 0 && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return ok;
}

void on_tray_menu(Program& program, const std::string& id) {
  if (id == "open") {
    show_main(program);
  } else if (id == "quit") {
    program.app->exit(0);
  }
}

void on_tray_event(Program& program, const shell::TrayEvent& event) {
  program.placement.record(event);
  if (event.kind == shell::TrayEvent::Kind::click && event.button == shell::TrayEvent::Button::left &&
      event.state == shell::TrayEvent::ButtonState::up) {
    toggle_popover(program);
  }
}

}  // namespace

base::Result<void> setup(Program& program) {
  // 1. The popover's state is a member of the program, made before the loop started.
  // 2-3. The engine, shared by the program's commands and the tasks.
  auto created = Engine::create(program.rt, make_app_handle(program));
  if (!created) return base::fail(created.error());
  auto [engine, events] = std::move(*created);
  program.engine = engine;

  // 4. Update timer.
  asio::co_spawn(program.rt.executor(), update_timer(engine), asio::detached);

  // 5-6. The menu.
  std::vector<shell::MenuItem> menu{
      {kStatusItem, "Zolva \u00b7 idle", false, false},
      shell::MenuItem::make_separator(),
      {"open", "Open Zolva", true, false},
      shell::MenuItem::make_separator(),
      {"quit", "Quit Zolva", true, false},
  };
  // 7. The status line goes to the engine.
  engine->set_status_item(std::make_shared<StatusItem>(program));

  // 8. The tray image.
  const auto png = desktop::tray_icon_idle_png();
  if (!decodes_as_png(png)) return base::fail("tray icon");

  // 9. The tray icon; the shell keeps it.
  shell::TrayOptions tray;
  tray.id = kTrayId;
  tray.icon_png.assign(png.begin(), png.end());
  tray.tooltip = "Zolva";
  tray.menu = std::move(menu);
  tray.on_menu = [&program](const std::string& id) { on_tray_menu(program, id); };
  tray.on_event = [&program](const shell::TrayEvent& event) { on_tray_event(program, event); };
  auto made = program.app->create_tray(std::move(tray));
  if (!made) return base::fail(made.error());

  // 10-12. Engine start, event pump, refresh timer.
  asio::co_spawn(program.rt.executor(), engine_start(engine, &program), asio::detached);
  asio::co_spawn(program.rt.executor(), desktop::run_event_pump(engine, std::move(events)), asio::detached);
  asio::co_spawn(program.rt.executor(), refresh_timer(engine), asio::detached);
  return base::ok();
}

}  // namespace zolva::app
