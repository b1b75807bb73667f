// Handing things to the desktop: a URL to the default browser, a folder to the file manager, an
// item shown selected in its folder. None waits for the program it starts. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "zolva/base/error.hpp"

namespace zolva::shell {

using base::Result;

// Opens `url` with the desktop's default handler for its scheme. The caller decides which schemes
// it hands over (the program allows http and https only).
Result<void> open_url(std::string_view url);
// Opens a folder with the default file manager; fails for a path that is not a folder.
Result<void> open_folder(const std::filesystem::path& folder);
// Shows `item` selected in its folder through the file manager's org.freedesktop.FileManager1
// ShowItems call; where no file manager answers on the bus, opens the parent folder. `item` is
// made absolute and canonical first: a path that does not exist fails with the system's text.
Result<void> show_item_in_folder(const std::filesystem::path& item);

}  // namespace zolva::shell
