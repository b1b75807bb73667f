/*
 * Hands addresses, folders and files to the desktop's own programs. Paths are first turned into
 * file URIs, and showing an item tries the file manager over the session bus before it falls back
 * to opening the enclosing folder. The calls that launch or ask over the bus are synchronous.
 */
#include <gio/gio.h>

#include <filesystem>

#include "zolva/shell/opener.hpp"

namespace zolva::shell {
namespace {

Result<void> launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "no handler";
    g_clear_error(&error);
    return base::fail("cannot open {}: {}", uri, why);
  }
  return {};
}

// An empty string means the path could not be converted; the callers turn that into an error.
std::string file_uri(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  g_clear_error(&error);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

Result<void> open_url(std::string_view url) { return launch_uri(std::string(url)); }

Result<void> open_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec))
    return base::fail("{} is not a folder", folder.string());
  // The conversion refuses relative paths, so the folder is made absolute first.
  auto uri = file_uri(std::filesystem::absolute(folder, ec));
  if (uri.empty()) return base::fail("cannot name {} as a file address", folder.string());
  return launch_uri(uri);
}

Result<void> show_item_in_folder(const std::filesystem::path& item) {
  std::error_code ec;
  // Resolves links and relative parts, and fails when the item does not exist.
  auto canonical = std::filesystem::canonical(item, ec);
  if (ec) return base::fail("{}: {}", item.string(), ec.message());
  auto uri = file_uri(canonical);
  if (uri.empty()) return base::fail("cannot name {} as a file address", canonical.string());

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (bus) {
    const gchar* uris[] = {uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // This drops only our reference; the session connection is shared and the reply is held
    // separately.
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
    // A failed call, for instance with no such service, is not reported but leads to the fallback.
    g_clear_error(&error);
  }
  // No file manager on the bus: the folder itself, without the selection.
  return open_folder(canonical.parent_path());
}

}  // namespace zolva::shell
