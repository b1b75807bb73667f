/*
 * Derives the bus name and object path of an application from its id.
 */
#include "zolva/shell/single_instance.hpp"

namespace zolva::shell {

std::string single_instance_bus_name(std::string_view app_id) {
  return std::string(app_id) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view app_id) {
  std::string path = "/" + single_instance_bus_name(app_id);
  // Object paths allow no dots or hyphens: "a.b-c" becomes /a/b_c/SingleInstance.
  for (auto& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

}  // namespace zolva::shell
