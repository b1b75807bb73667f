# Build-time half of zolva_shell_resources(): lists DIR, writes the bundle description and runs
# glib-compile-resources on it. Arguments: DIR, PREFIX, OUT, C_NAME, COMPILER.
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "resource folder ${DIR} does not exist (is the page built?)")
endif()
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "resource folder ${DIR} is empty (is the page built?)")
endif()
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"${PREFIX}\">\n")
foreach(f IN LISTS files)
  # File names go into XML: escape what XML needs.
  string(REPLACE "&" "&amp;" e "${f}")
  string(REPLACE "<" "&lt;" e "${e}")
  string(REPLACE ">" "&gt;" e "${e}")
  string(APPEND xml "    <file>${e}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
set(desc "${OUT}.gresource.xml")
file(WRITE "${desc}" "${xml}")
execute_process(
  COMMAND "${COMPILER}" --sourcedir=${DIR} --generate-source --c-name=${C_NAME}
          --target=${OUT} ${desc}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed for ${DIR}")
endif()
