// Where the session token lives: the desktop's Secret Service (one item per directory address),
// so that it is never kept in clear text where the desktop offers a keyring.
//
//   auto store = make_secret_service_store();
//   auto t = store->lookup("https://dir.example");   // nothing, a token, or an error
//
// An error means no Secret Service answered (no session bus, no keyring daemon, a locked or
// refused collection); the engine then keeps the token in the owner-only settings file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zolva/base/error.hpp"

namespace zolva::desktop {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The token stored for this directory address, or nothing when there is no item.
  virtual base::Result<std::optional<std::string>> lookup(std::string_view api_base) = 0;
  // Creates or replaces the item for this directory address.
  virtual base::Result<void> store(std::string_view api_base, std::string_view token) = 0;
  // Deletes the item (none is fine).
  virtual base::Result<void> clear(std::string_view api_base) = 0;
};

// The Secret Service of the session bus, through libsecret. Calls block (D-Bus round trips).
std::shared_ptr<SecretStore> make_secret_service_store();

// A store that always fails: the settings file keeps the token.
std::shared_ptr<SecretStore> make_unavailable_secret_store();

}  // namespace zolva::desktop
