/*
 * Maps request paths to content types, tells the shell's own pages from other addresses, and
 * supplies the default page policy. Page names go through page_url, which yields an address under
 * kOrigin or an empty string as a refusal.
 */
#include "zolva/shell/resources.hpp"

#include <array>
#include <utility>

#include "zolva/shell/app.hpp"

namespace zolva::shell {

std::string_view mime_type_for(std::string_view path) {
  // The module loader checks the type strictly: never guess from the content.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> table{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  // The dot is sought in the last path segment only, so "lib.js/readme" has no extension. Case is
  // ignored for ASCII letters: "a/App.JS" gives text/javascript.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = name.substr(dot + 1);
  for (const auto& [e, type] : table) {
    if (ext.size() != e.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != e[i]) { same = false; break; }
    }
    if (same) return type;
  }
  return "application/octet-stream";
}

bool is_own_page(std::string_view url) {
  // The slash matters: without it, an address whose host merely begins with our origin's text
  // would match.
  std::string prefix = std::string(kOrigin) + "/";
  return url.substr(0, prefix.size()) == prefix;
}

std::string page_url(std::string_view page) {
  if (is_own_page(page)) return std::string(page);
  // A colon before the first slash, question mark or hash marks a scheme. "mailto:x" is refused,
  // while "a/b:c" is a plain path because its slash comes first.
  if (page.find("://") != std::string_view::npos || page.substr(0, 2) == "//" ||
      page.find(':') < page.find_first_of("/?#"))
    return {};
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(page);
}

std::string default_content_security_policy() {
  // Inline code is allowed for styles but not for scripts. base-uri, form-action and
  // frame-ancestors do not fall back to default-src, so they have to be spelled out.
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: zolva:; font-src 'self' data:; connect-src 'self' zolva:; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace zolva::shell
