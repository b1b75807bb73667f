# zolva_shell_resources(TARGET target NAME name DIR folder PREFIX /resource/prefix [DEPENDS ...])
#
# Compiles every file under DIR into a GResource bundle registered under PREFIX (each file at
# PREFIX/<path relative to DIR>) and links it into TARGET, an executable (the generated source
# registers the bundle from a constructor, so it must not sit in a static library that the linker
# may drop). The folder may be produced at build time (the web front end's dist/): pass the step
# that makes it in DEPENDS; the list of files is taken when the bundle is built.
set(ZOLVA_SHELL_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/compile_resources.cmake
    CACHE INTERNAL "")
find_program(ZOLVA_GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(zolva_shell_resources)
  cmake_parse_arguments(ARG "" "TARGET;NAME;DIR;PREFIX" "DEPENDS" ${ARGN})
  foreach(required TARGET NAME DIR PREFIX)
    if(NOT ARG_${required})
      message(FATAL_ERROR "zolva_shell_resources: ${required} is required")
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_resources.c)
  file(GLOB_RECURSE present CONFIGURE_DEPENDS ${ARG_DIR}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND}
            -DDIR=${ARG_DIR} -DPREFIX=${ARG_PREFIX} -DOUT=${out} -DC_NAME=${ARG_NAME}
            -DCOMPILER=${ZOLVA_GLIB_COMPILE_RESOURCES}
            -P ${ZOLVA_SHELL_RESOURCES_SCRIPT}
    DEPENDS ${present} ${ARG_DEPENDS} ${ZOLVA_SHELL_RESOURCES_SCRIPT}
    COMMENT "Compiling ${ARG_DIR} into the resource bundle ${ARG_NAME}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-w")
  target_sources(${ARG_TARGET} PRIVATE ${out})
  target_link_libraries(${ARG_TARGET} PRIVATE PkgConfig::ZOLVA_SHELL_GIO)
endfunction()
