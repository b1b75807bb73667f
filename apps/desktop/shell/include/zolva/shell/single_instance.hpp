// Names of the single-instance handover on the session bus (Application::claim_single_instance
// uses them).
#pragma once

#include <string>
#include <string_view>

namespace zolva::shell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// "<app_id>.SingleInstance".
std::string single_instance_bus_name(std::string_view app_id);
// '/' followed by the bus name with every '.' made '/' and every '-' made '_'.
std::string single_instance_object_path(std::string_view app_id);

}  // namespace zolva::shell
