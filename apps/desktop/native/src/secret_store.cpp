// The session token in the desktop's Secret Service, through libsecret.
#include "zolva/desktop/secret_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zolva::desktop {

namespace {

// Session tokens are stored in the Secret Service under the API base they belong to. Lookup, store
// and clear use the same schema and attribute, which is how one finds what another wrote. Each
// first checks that a session bus can be found, then makes a blocking libsecret call and turns a
// GError into the program's own error. A second store offers the same interface but fails each
// call.
const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "com.kestrovane.zolva.Session",
      SECRET_SCHEMA_NONE,
      {
          {"api_base", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The library's message, without anything it was given (the token is never part of it).
base::Error take_error(GError* error, const char* what) {
  // The message is copied before the GError that owns it is freed; a null error or message becomes
  // "unknown failure".
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return base::Error(text).context(what);
}

// Whether a session bus can be found without starting one: GLib would otherwise try to launch
// a bus of its own (and leave it behind) when a display is set but no bus is.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::error_code ec;
  // The error_code overload makes a path that can't be examined count as no bus instead of
  // throwing.
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// The libsecret calls are synchronous and hold the calling thread until the service answers.
// String views are copied into std::string first, because the C functions need null-terminated
// text.
class SecretServiceStore final : public SecretStore {
 public:
  base::Result<std::optional<std::string>> lookup(std::string_view api_base) override {
    if (!session_bus_known()) return base::fail("no session bus");
    std::string base(api_base);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(session_schema(), nullptr, &error, "api_base",
                                               base.c_str(), nullptr);
    // The error has to be tested before the value, since both a failure and a missing entry give a
    // null value. Null without an error is a success with an empty optional.
    if (error != nullptr) return base::fail(take_error(error, "reading the session from the Secret Service"));
    if (value == nullptr) return std::optional<std::string>();
    std::optional<std::string> token(value);
    // libsecret may hold passwords in its own non-pageable memory, so the value must go back
    // through its own free function, after the copy.
    secret_password_free(value);
    return token;
  }

  base::Result<void> store(std::string_view api_base, std::string_view token) override {
    if (!session_bus_known()) return base::fail("no session bus");
    std::string base(api_base);
    std::string secret(token);
    std::string label = "Zolva session (" + base + ")";
    GError* error = nullptr;
    // An item in the collection with the same attributes is updated, so storing again for one API
    // base replaces its token. The label is only for display and plays no part in lookup.
    gboolean ok = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             secret.c_str(), nullptr, &error, "api_base", base.c_str(),
                                             nullptr);
    if (error != nullptr) return base::fail(take_error(error, "storing the session in the Secret Service"));
    if (!ok) return base::fail("storing the session in the Secret Service: refused");
    return base::ok();
  }

  base::Result<void> clear(std::string_view api_base) override {
    if (!session_bus_known()) return base::fail("no session bus");
    std::string base(api_base);
    GError* error = nullptr;
    // The return value is not needed: false without an error means nothing matched, so clearing an
    // absent session succeeds.
    secret_password_clear_sync(session_schema(), nullptr, &error, "api_base", base.c_str(), nullptr);
    if (error != nullptr) return base::fail(take_error(error, "removing the session from the Secret Service"));
    return base::ok();
  }
};

// Callers meet a missing service on their ordinary error path and need no null check for the
// store.
class UnavailableStore final : public SecretStore {
 public:
  base::Result<std::optional<std::string>> lookup(std::string_view) override {
    return base::fail("no Secret Service");
  }
  base::Result<void> store(std::string_view, std::string_view) override {
    return base::fail("no Secret Service");
  }
  base::Result<void> clear(std::string_view) override { return base::fail("no Secret Service"); }
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<SecretStore> make_unavailable_secret_store() {
  return std::make_shared<UnavailableStore>();
}

}  // namespace zolva::desktop
