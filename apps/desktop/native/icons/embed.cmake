# Writes OUT: a C++ file holding the bytes of the PNG files IDLE and ACTIVE.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
  set(${var} "${list}" PARENT_SCOPE)
endfunction()
bytes_of(${IDLE} idle)
bytes_of(${ACTIVE} active)
file(WRITE ${OUT}.tmp
"// Generated from icons/tray-idle.png and icons/tray-active.png.\n"
"#include \"zolva/desktop/tray.hpp\"\n"
"namespace {\n"
"const unsigned char kIdle[] = {${idle}};\n"
"const unsigned char kActive[] = {${active}};\n"
"}  // namespace\n"
"namespace zolva::desktop {\n"
"std::span<const std::uint8_t> tray_icon_idle_png() { return {kIdle, sizeof kIdle}; }\n"
"std::span<const std::uint8_t> tray_icon_active_png() { return {kActive, sizeof kActive}; }\n"
"}  // namespace zolva::desktop\n")
file(RENAME ${OUT}.tmp ${OUT})
