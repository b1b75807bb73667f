// Single instance over the session bus, and restarting into an installed update.
#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <unistd.h>

#include <filesystem>

#include "impl.hpp"
#include "zolva/base/log.hpp"
#include "zolva/shell/single_instance.hpp"
#include "zolva/shell/updater.hpp"

namespace zolva::shell {
namespace log = base::log;

namespace {

// GDBus matches incoming calls against this text. The interface name, method name and argument
// types must agree with the constants used to forward a launch and with the type test in on_call.
constexpr const char* kIntrospection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// Receives a later launch in the process that holds the name. GDBus runs it from the main context
// that was the thread default when the object was registered.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Application::Impl*>(data);
  if (g_strcmp0(method, kSingleInstanceMethod.data()) != 0 ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    // Returning an error or a value uses up the invocation, so each path answers exactly once.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "unknown method");
    return;
  }
  std::vector<std::string> args;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // The iterator is newly allocated and freed below. The strings read with & still belong to
  // parameters, hence the copies into args and dir before the reply, which gives up the invocation
  // that holds them.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_loop(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd ? cwd : "";
  // The reply goes out before the handler runs, so the waiting launch can exit without sitting
  // through the handler's work.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  log::debug(kLogTarget, "second launch forwarded with {} arguments", args.size());
  if (impl->second_launch) impl->second_launch(std::move(args), std::move(dir));
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// D-Bus strings must be valid UTF-8. A directory that cannot be read or is not UTF-8 is sent as an
// empty string, and the launch is still forwarded.
std::string working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return {};
  std::string s = cwd.string();
  return g_utf8_validate(s.c_str(), static_cast<gssize>(s.size()), nullptr) ? s : std::string{};
}

}  // namespace

// Decides whether this process stays or hands its arguments to the one already running. The
// handler is stored first, because a call can arrive as soon as the object is served.
Result<InstanceRole> Application::claim_single_instance(SecondLaunchHandler on_second_launch) {
  auto& im = *impl_;
  im.second_launch = std::move(on_second_launch);
  std::string name = single_instance_bus_name(im.config.app_id);
  std::string path = single_instance_object_path(im.config.app_id);
  GError* error = nullptr;
  im.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // Without a bus the name is not owned, so owns_instance_name stays false and restart has nothing
  // to release.
  if (!im.bus) {
    log::warn(kLogTarget, "no session bus ({}): running without the single-instance handover",
              error ? error->message : "unknown");
    g_clear_error(&error);
    return InstanceRole::primary;
  }
  // The object is served before the name is taken, so a launch racing this one can call at once.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The private state is passed as a bare pointer with no free function, so it must outlive the
  // registration.
  im.instance_registration = g_dbus_connection_register_object(
      im.bus, path.c_str(), node->interfaces[0], &kVTable, impl_.get(), nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!im.instance_registration) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return base::fail("serving the single-instance object: {}", why);
  }
  // This flag makes the bus refuse a taken name at once. Without it the process would be queued
  // and could become the owner later, after it had forwarded its launch.
  constexpr guint32 kDoNotQueue = 4;
  GVariant* reply = g_dbus_connection_call_sync(
      im.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return base::fail("asking for the bus name {}: {}", name, why);
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
  // An answer of 1 or 4 means the name is ours. With the flag above a taken name gives 3, which
  // falls through to the forwarding below.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
    im.owns_instance_name = true;
    return InstanceRole::primary;
  }
  g_dbus_connection_unregister_object(im.bus, im.instance_registration);
  im.instance_registration = 0;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
  // Building the (ass) tuple below consumes this builder, so it needs no clearing of its own.
  for (const auto& a : im.config.args) g_variant_builder_add(&args, "s", a.c_str());
  std::string cwd = working_directory();
  // Whatever the owner answers, this launch is done.
  GVariant* forwarded = g_dbus_connection_call_sync(
      im.bus, name.c_str(), path.c_str(), kSingleInstanceInterface.data(),
      kSingleInstanceMethod.data(), g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (forwarded) g_variant_unref(forwarded);
  if (error) {
    log::debug(kLogTarget, "forwarding to the running instance: {}", error->message);
    g_clear_error(&error);
  }
  return InstanceRole::forwarded;
}

// Replaces this process by the given program, or by the current one when the path is empty. It
// returns only on failure, since a successful execv does not come back.
Result<void> Application::restart(std::filesystem::path program) {
  if (program.empty()) program = current_program();
  if (program.empty()) return base::fail("cannot tell which program to restart");
  // Checked before the name is released, so a missing or non-executable program leaves the running
  // instance reachable.
  if (::access(program.c_str(), X_OK) != 0)
    return base::fail("cannot restart {}: {}", program.string(), std::strerror(errno));
  auto& im = *impl_;
  // The new process must find the name free, not race our disconnection for it.
  if (im.bus && im.owns_instance_name) {
    GVariant* r = g_dbus_connection_call_sync(
        im.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName",
        g_variant_new("(s)", single_instance_bus_name(im.config.app_id).c_str()),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    im.owns_instance_name = false;
    g_dbus_connection_flush_sync(im.bus, nullptr, nullptr);
  }
  // The configured arguments serve as the whole argv, program name included. The path stands in as
  // the first entry when there are none.
  std::vector<std::string> args = im.config.args;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change or go away before execv.
  // The list must end with a null.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of this process (X connection, bus, sockets) is inherited by the new one.
  if (auto* dir = opendir("/proc/self/fd")) {
    while (auto* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      // Descriptors are marked and not closed, so this process keeps working if execv fails.
      // Standard input, output and error stay open, and the entries "." and ".." convert to 0 and
      // are skipped too.
      if (fd > 2 && fd != dirfd(dir)) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(dir);
  }
  ::execv(program.c_str(), argv.data());
  return base::fail("cannot restart {}: {}", program.string(), std::strerror(errno));
}

}  // namespace zolva::shell
