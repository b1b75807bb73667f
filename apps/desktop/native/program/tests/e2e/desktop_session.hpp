// One desktop for one test: an X server of its own (Xvfb, with a compositor so transparent
// windows are transparent), a private session bus with a tray watcher and a notification
// service (DesktopBus), and a home with XDG folders under a pid-tagged folder. Several of these
// run side by side under ctest -j.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_bus.hpp"
#include "process.hpp"

namespace zolva::app_test {

// A fresh folder under the build folder's testing area, unique to this process and call.
inline fs::path fresh_folder(const std::string& what) {
  static int counter = 0;
  fs::path dir = fs::path(ZOLVA_APP_TEST_ROOT) / (what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

class DesktopSession {
 public:
  explicit DesktopSession(const std::string& name) : root_(fresh_folder(name)) {
    fs::create_directories(root_ / "logs");
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                 "-noreset"},
        std::vector<std::string>{}, root_ / "logs/xvfb.log", 3);
    const std::string display = xvfb_->report_line();
    if (display.empty()) throw std::runtime_error("Xvfb did not start; see " + (root_ / "logs/xvfb.log").string());
    display_ = ":" + display;
    xcompmgr_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/xcompmgr"},
                                          std::vector<std::string>{"DISPLAY=" + display_}, root_ / "logs/xcompmgr.log");
    bus_daemon_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
        std::vector<std::string>{}, root_ / "logs/dbus.log", 3);
    bus_address_ = bus_daemon_->report_line();
    if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not start");
    bus_ = std::make_unique<DesktopBus>(bus_address_);
    for (const char* d : {"home", "data", "config", "cache", "runtime", "downloads"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
  }

  ~DesktopSession() {
    bus_.reset();
    bus_daemon_.reset();
    xcompmgr_.reset();
    xvfb_.reset();
  }

  const fs::path& root() const { return root_; }
  const std::string& display() const { return display_; }
  DesktopBus& bus() { return *bus_; }
  fs::path data_dir() const { return root_ / "data/com.kestrovane.zolva"; }
  fs::path autostart_entry() const { return root_ / "config/autostart/com.kestrovane.zolva.desktop"; }

  // The environment a program of this desktop runs with.
  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_,
            "WAYLAND_DISPLAY=",
            "GDK_BACKEND=x11",
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "XDG_DOWNLOAD_DIR=" + (root_ / "downloads").string(),
            "NO_AT_BRIDGE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "ZOLVA_LOG=zolva_core=info,zolva_desktop=debug,zolva_desktop_lib=debug,zolva_shell=debug,warn"};
  }

  // Whether a visible window with exactly this title is mapped on the X server.
  bool window_visible(const std::string& title) {
    const fs::path out = root_ / "logs/xdotool.out";
    Process search({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                   {"DISPLAY=" + display_}, out);
    return search.wait_exit(std::chrono::seconds(10)) == 0;
  }

 private:
  fs::path root_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> xcompmgr_;
  std::unique_ptr<Process> bus_daemon_;
  std::unique_ptr<DesktopBus> bus_;
};

}  // namespace zolva::app_test
