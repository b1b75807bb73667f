// Native file and folder pickers (GtkFileChooserNative: the desktop portal's dialog where one
// runs, GTK's own otherwise).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zolva/base/error.hpp"

namespace zolva::shell {

using base::Result;
class Application;
class Window;

struct PickOptions {
  bool multiple = true;    // several files (or folders) may be chosen
  bool directory = false;  // choose folders instead of files
  std::string title;       // empty: "Choose files" / "Choose a folder"
};

// Chosen paths, or nullopt when the user cancelled.
using PickCallback = std::function<void(Result<std::optional<std::vector<std::string>>>)>;

// Opens the picker, modal to `parent` when given, and calls `done` on the main thread once the
// user has answered. Any thread.
void pick_paths(Application& app, std::shared_ptr<Window> parent, PickOptions options,
                PickCallback done);

}  // namespace zolva::shell
