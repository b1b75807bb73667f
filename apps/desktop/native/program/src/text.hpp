// Small text rules of the commands, kept apart so they are tested without the shell.
#pragma once

#include <string>
#include <string_view>

namespace zolva::app {

// `text` without white space at either end: ASCII white space and the Unicode space characters
// (no-break space, the typographic spaces, line and paragraph separators, ideographic space...).
std::string trim_white_space(std::string_view text);

// Whether a URL may be handed to the browser: it begins with "https://" or "http://" exactly.
bool is_web_url(std::string_view url);

}  // namespace zolva::app
