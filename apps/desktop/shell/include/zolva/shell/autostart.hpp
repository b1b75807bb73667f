// Start at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/<name>.desktop, else
// ~/.config/autostart) that starts the program with the launcher arguments. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zolva/base/error.hpp"

namespace zolva::shell {

using base::Result;

struct AutostartEntry {
  std::string name;          // file name without ".desktop", e.g. the application id
  std::string display_name;  // the entry's Name, e.g. "Zolva"
  std::filesystem::path program;  // empty: current_program()
  std::vector<std::string> args;  // e.g. {"--hidden"}
};

class Autostart {
 public:
  explicit Autostart(AutostartEntry entry) : entry_(std::move(entry)) {}
  // Writes the entry (atomically: a temporary file renamed over the old one).
  Result<void> enable() const;
  // Removes the entry; succeeds when there was none.
  Result<void> disable() const;
  // Whether an entry of ours exists and is not disabled ("Hidden=true" or
  // "X-GNOME-Autostart-enabled=false" written by a desktop's own settings).
  Result<bool> is_enabled() const;
  std::filesystem::path entry_path() const;

 private:
  AutostartEntry entry_;
};

// Quotes one argument for a desktop entry's Exec line.
std::string desktop_exec_quote(std::string_view arg);

}  // namespace zolva::shell
