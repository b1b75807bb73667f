// The shell's own small test program.
//   testapp single FILE            claims the single instance; the first launch writes each
//                                  forwarded call (arguments, then working folder) to FILE and ends
//                                  after the first; a second launch forwards and exits 0
//   testapp update FEED CA KEY     checks FEED (trusting CA), downloads, verifies with KEY,
//                                  installs over this program and restarts into it
//   testapp page [--automation]    shows the test page in a window labelled "popover" until killed
//   testapp dragsource PATH...     a 100 x 100 window at the top-left corner that drags PATHs as
//                                  a file list; prints "ready" once shown
#include <cstdio>
#include <fstream>
#include <iostream>

#include <gtk/gtk.h>

#include "zolva/shell/shell.hpp"

using namespace zolva::shell;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() < 2) return 64;
  AppConfig config;
  const char* id = std::getenv("ZOLVA_TESTAPP_ID");
  config.app_id = id ? id : "com.kestrovane.zolva.testapp";
  config.product_name = "ZolvaShellTestApp";
  config.version = "0.2.6";
  config.resource_prefix = "/zolva/shell/test";
  config.args = args;
  for (const auto& a : args)
    if (a == "--automation") config.automation = true;
  auto created = Application::create(config);
  if (!created) {
    std::cerr << created.error().chain() << "\n";
    return 70;
  }
  auto& app = **created;
  const std::string& mode = args[1];

  if (mode == "single" && args.size() >= 3) {
    std::string file = args[2];
    auto role = app.claim_single_instance([&](std::vector<std::string> forwarded, std::string cwd) {
      std::ofstream out(file, std::ios::app);
      for (const auto& a : forwarded) out << a << "\n";
      out << "cwd=" << cwd << "\n";
      out.close();
      app.exit(0);
    });
    if (!role) {
      std::cerr << role.error().chain() << "\n";
      return 70;
    }
    if (*role == InstanceRole::forwarded) {
      std::cout << "forwarded\n";
      return 0;
    }
    std::cout << "primary" << std::endl;
    auto status = app.run();
    return status ? *status : 70;
  }

  if (mode == "update" && args.size() >= 5) {
    UpdaterConfig uc;
    uc.endpoint = args[2];
    uc.ca_file = args[3];
    uc.public_key = args[4];
    uc.current_version = config.version;
    auto updater = Updater::create(uc);
    if (!updater) return std::cerr << updater.error().message() << "\n", 1;
    auto found = updater->check();
    if (!found) return std::cerr << found.error().message() << "\n", 1;
    if (!*found) return std::cerr << "up to date\n", 2;
    auto bytes = updater->download(**found);
    if (!bytes) return std::cerr << bytes.error().message() << "\n", 1;
    auto installed = updater->install(**found, *bytes);
    if (!installed) return std::cerr << installed.error().message() << "\n", 1;
    auto r = app.restart();
    std::cerr << r.error().message() << "\n";
    return 1;
  }

  if (mode == "page") {
    auto w = app.create_window({.label = "popover", .url = "index.html", .title = "shell test"});
    if (!w) return std::cerr << w.error().message() << "\n", 70;
    app.set_command_handler([](Invocation& call) {
      if (call.command != "echo") return false;
      call.reply.resolve(call.args);
      return true;
    });
    auto status = app.run();
    return status ? *status : 70;
  }
  if (mode == "dragsource") {
    static std::vector<std::string> uris;
    for (size_t i = 2; i < args.size(); ++i) {
      gchar* uri = g_filename_to_uri(args[i].c_str(), nullptr, nullptr);
      if (uri) uris.emplace_back(uri);
      g_free(uri);
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), 100, 100);
    gtk_window_move(GTK_WINDOW(win), 0, 0);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(win), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(+[](GtkWidget*, GdkDragContext*,
                                                          GtkSelectionData* data, guint, guint) {
      std::vector<gchar*> list;
      for (auto& u : uris) list.push_back(u.data());
      list.push_back(nullptr);
      gtk_selection_data_set_uris(data, list.data());
    }), nullptr);
    g_signal_connect(win, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
      std::cout << "ready" << std::endl;
      return FALSE;
    }), nullptr);
    gtk_widget_show_all(win);
    auto status = app.run();
    return status ? *status : 70;
  }
  return 64;
}
