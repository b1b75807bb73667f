// Serving the compiled-in pages. The CMake function zolva_shell_resources() (cmake/
// resources.cmake) compiles a folder into a GResource bundle linked into a target; the
// application serves it under zolva://app/ (AppConfig::resource_prefix), with the MIME type from
// the table below, the content security policy as a header, and nothing from anywhere else.
#pragma once

#include <string>
#include <string_view>

namespace zolva::shell {

// The MIME type of a served file by its extension (html, js, mjs, css, json, svg, png, jpg, ico,
// webp, woff, woff2, ttf, txt, map, wasm); "application/octet-stream" for anything else.
std::string_view mime_type_for(std::string_view path);

// Whether `url` is one of our own pages (zolva://app/...).
bool is_own_page(std::string_view url);

// Makes a page address absolute: "index.html?x" → "zolva://app/index.html?x"; an address that is
// already one of ours is kept; anything else answers an empty text.
std::string page_url(std::string_view page);

}  // namespace zolva::shell
