// The tray icon through libayatana-appindicator3, loaded when the first icon is built: the
// program runs (without an icon, saying so once) where the library is missing.
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "impl.hpp"
#include "zolva/base/log.hpp"

namespace zolva::shell {
namespace log = base::log;

namespace {

// The few entry points used, declared here so that nothing links against the library.
struct Indicator {
  using New = GObject* (*)(const gchar* id, const gchar* icon, int category);
  using SetStatus = void (*)(GObject*, int status);
  using SetMenu = void (*)(GObject*, GtkMenu*);
  using SetTitle = void (*)(GObject*, const gchar*);
  using SetIconFull = void (*)(GObject*, const gchar* icon, const gchar* description);
  using SetThemePath = void (*)(GObject*, const gchar*);
  // Values of the library's own enums, restated because its header is not included.
  static constexpr int kCategoryApplicationStatus = 0;
  static constexpr int kStatusActive = 1;

  New create = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetThemePath set_theme_path = nullptr;

  // Loads the library on the first call and keeps the outcome, failure included, so a warning is
  // logged once. A non-null result has every entry point set, and callers need not test them one
  // by one.
  static const Indicator* get() {
    static const Indicator* loaded = [] () -> const Indicator* {
      // The handle is not closed after a successful load, since the function pointers lead into
      // the library.
      void* lib = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
      if (!lib) {
        log::warn(kLogTarget, "tray icon unavailable: cannot load libayatana-appindicator3.so.1 "
                              "({}); the application runs without one", dlerror());
        return nullptr;
      }
      auto* i = new Indicator;
      i->create = reinterpret_cast<New>(dlsym(lib, "app_indicator_new"));
      i->set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
      i->set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
      i->set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
      i->set_icon_full = reinterpret_cast<SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
      i->set_theme_path =
          reinterpret_cast<SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
      if (!i->create || !i->set_status || !i->set_menu || !i->set_title || !i->set_icon_full ||
          !i->set_theme_path) {
        log::warn(kLogTarget, "tray icon unavailable: libayatana-appindicator3 lacks an entry "
                              "point; the application runs without one");
        delete i;
        return nullptr;
      }
      return i;
    }();
    return loaded;
  }
};

// Decodes the whole image instead of looking at its first bytes, so a truncated file is refused as
// well.
bool is_png(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return false;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader);
  // A loader must be closed before its last reference goes, and a failed write skips the close
  // above.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return ok;
}

}  // namespace

struct Tray::Impl {
  // Main thread only.
  const Indicator* api = nullptr;
  // Null where the library could not be loaded; the methods below test api before they use it.
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The widgets belong to the menu, so these pointers are good for as long as the menu is.
  std::map<std::string, GtkWidget*, std::less<>> items;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
  std::string icon_dir;  // where the icon files are written for the tray host to read
  int icon_serial = 0;

  // Writes the image under a fresh name and points the indicator at it. For the id "main" the
  // first call writes main-1.png; the second writes main-2.png and then removes main-1.png. The
  // indicator gets the name without folder or extension and finds the file through the theme path.
  Result<void> write_icon(const std::string& id, const std::vector<std::uint8_t>& png) {
    // A new name on every change makes tray hosts reload the image.
    std::string name = id + "-" + std::to_string(++icon_serial);
    std::string file = icon_dir + "/" + name + ".png";
    {
      // The inner scope closes the stream, so the file is written out before the indicator is told
      // about it.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
      if (!out) return base::fail("cannot write the tray icon to {}", file);
    }
    api->set_icon_full(indicator, name.c_str(), id.c_str());
    // The old file goes only after the switch, so the name in use has a file behind it.
    if (icon_serial > 1) {
      std::string old = icon_dir + "/" + id + "-" + std::to_string(icon_serial - 1) + ".png";
      std::remove(old.c_str());
    }
    return {};
  }

  // Also cleans up after a creation that failed halfway, hence the tests. The error code keeps a
  // folder that cannot be removed from throwing out of the destructor.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    if (!icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(icon_dir, ec);
    }
  }
};

Tray::Tray(Application& app, std::string id)
    : app_(app), id_(std::move(id)), impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because deleting it needs the full type.
Tray::~Tray() = default;

// False means there is no icon to see, yet the tray object exists and its methods still work on
// the menu.
bool Tray::available() const { return impl_->api != nullptr; }

// Builds the menu, then the indicator, and enters the tray in the table last, so a failure on the
// way leaves no entry behind. It runs through call because GTK and the fields of Impl belong to
// the main thread.
Result<std::shared_ptr<Tray>> Application::create_tray(TrayOptions options) {
  return call([this, o = std::move(options)]() mutable -> Result<std::shared_ptr<Tray>> {
    if (o.id.empty()) return base::fail("a tray icon needs an id");
    {
      // Held for the lookup alone, so tray() is not blocked while widgets and files are made.
      std::lock_guard lock(impl_->tables);
      if (impl_->trays.count(o.id)) return base::fail("a tray icon `{}` already exists", o.id);
    }
    if (!is_png(o.icon_png)) return base::fail("the tray icon image is not a PNG image");
    auto tray = std::make_shared<Tray>(*this, o.id);
    auto& ti = tray->impl();
    ti.on_menu = std::move(o.on_menu);
    ti.on_event = std::move(o.on_event);
    ti.menu = gtk_menu_new();
    // A new menu has a floating reference. Sinking it makes it ours, to match the unref in the
    // destructor.
    g_object_ref_sink(ti.menu);
    for (const auto& item : o.menu) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new()
                                    : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled && !item.separator);
      if (!item.separator) {
        // Separators are left out of this table, so their ids may repeat and the setters cannot
        // reach them.
        if (ti.items.count(item.id)) return base::fail("two tray menu items `{}`", item.id);
        ti.items.emplace(item.id, w);
        auto* id = g_strdup(item.id.c_str());
        // The widget owns this copy of the id and frees it; the handler below reads it back.
        g_object_set_data_full(G_OBJECT(w), "zolva-id", id, g_free);
        // The tray owns the menu and thereby this handler. A strong pointer here would form a
        // circle and keep the tray alive for good.
        std::weak_ptr<Tray> weak = tray;
        auto* slot = new std::weak_ptr<Tray>(weak);
        g_signal_connect_data(
            w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
              // The locked pointer keeps the tray alive until the callback returns, even if the
              // callback drops the last other reference.
              auto t = static_cast<std::weak_ptr<Tray>*>(data)->lock();
              if (!t || !t->impl().on_menu) return;
              t->impl().on_menu(static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "zolva-id")));
            }),
            slot, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Tray>*>(data); },
            GConnectFlags{});
      }
      gtk_widget_show(w);  // the indicator exports shown items only
      gtk_menu_shell_append(GTK_MENU_SHELL(ti.menu), w);
    }
    // The menu is already built at this point, so item texts and states can be changed even
    // without the library.
    ti.api = Indicator::get();
    if (ti.api) {
      const char* base = g_get_user_runtime_dir();
      std::string templ = std::string(base && *base ? base : g_get_tmp_dir()) + "/zolva-tray-XXXXXX";
      // g_mkdtemp fills in the X characters in place and returns the same buffer, so the name is
      // copied into icon_dir before templ goes.
      if (char* dir = g_mkdtemp(templ.data())) ti.icon_dir = dir;
      else return base::fail("cannot make a folder for the tray icon: {}", std::strerror(errno));
      // No file bears this name, as the serial starts at 1; write_icon replaces it below, once the
      // theme path is set.
      std::string first = o.id + "-0";
      ti.indicator = ti.api->create(o.id.c_str(), first.c_str(), Indicator::kCategoryApplicationStatus);
      if (!ti.indicator) return base::fail("cannot build the tray icon");
      ti.api->set_theme_path(ti.indicator, ti.icon_dir.c_str());
      if (auto r = ti.write_icon(o.id, o.icon_png); !r) return base::fail(std::move(r.error()));
      ti.api->set_title(ti.indicator, o.tooltip.c_str());
      ti.api->set_menu(ti.indicator, GTK_MENU(ti.menu));
      // Activated last, when icon, title and menu are in place.
      ti.api->set_status(ti.indicator, Indicator::kStatusActive);
    }
    std::lock_guard lock(impl_->tables);
    impl_->trays.emplace(o.id, tray);
    return tray;
  });
}

std::shared_ptr<Tray> Application::tray(std::string_view id) const {
  std::lock_guard lock(impl_->tables);
  // The transparent comparator lets a string_view be looked up without building a string.
  auto it = impl_->trays.find(id);
  return it == impl_->trays.end() ? nullptr : it->second;
}

// The text is set as the indicator's title. Without the library this succeeds and does nothing.
Result<void> Tray::set_tooltip(std::string_view text) {
  return app_.call([this, t = std::string(text)]() -> Result<void> {
    if (impl_->api) impl_->api->set_title(impl_->indicator, t.c_str());
    return {};
  });
}

Result<void> Tray::set_icon(std::vector<std::uint8_t> png) {
  // Checked before the hop through call, so bad data is refused even where no icon can be shown.
  if (!is_png(png)) return base::fail("the tray icon image is not a PNG image");
  return app_.call([this, png = std::move(png)]() -> Result<void> {
    if (!impl_->api) return {};
    return impl_->write_icon(id_, png);
  });
}

Result<void> Tray::set_menu_item_text(std::string_view item_id, std::string_view text) {
  return app_.call([this, id = std::string(item_id), t = std::string(text)]() -> Result<void> {
    auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return base::fail("no tray menu item `{}`", id);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), t.c_str());
    return {};
  });
}

// An unknown id is an error, and so is a separator's, since separators are not in the table.
Result<void> Tray::set_menu_item_enabled(std::string_view item_id, bool enabled) {
  return app_.call([this, id = std::string(item_id), enabled]() -> Result<void> {
    auto it = impl_->items.find(id);
    if (it == impl_->items.end()) return base::fail("no tray menu item `{}`", id);
    gtk_widget_set_sensitive(it->second, enabled);
    return {};
  });
}

// Each event replaces the rectangle of the one before; under_tray reads it under the same mutex.
void TrayPlacement::record(const TrayEvent& event) {
  std::lock_guard lock(mutex_);
  rect_ = event.rect;
}

Result<Position> TrayPlacement::under_tray(Size outer) const {
  std::lock_guard lock(mutex_);
  if (!rect_) return base::fail("Tray position not set");
  // Centres the window on the icon: x 1000 and width 24 with a window 300 wide give 1000 + 12 -
  // 150 = 862. Nothing is clamped to the screen, so x can turn negative near the left edge.
  return Position{rect_->x + rect_->width / 2 - outer.width / 2, rect_->y};
}

}  // namespace zolva::shell
