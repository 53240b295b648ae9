# Folder dressing: GIO for the folder's icon mark, and the application icon
# embedded whole as the bytes of ".qvxcloud.ico".
#
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -P folder.cmake) this file
# writes the generated source that holds the icon's bytes.
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "${INPUT} is empty")
  endif()
  # 32 bytes to a line, each written 0xNN.
  string(REPEAT "[0-9a-f]" 64 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  file(WRITE "${OUTPUT}.tmp"
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <string_view>\n\n"
    "namespace qvx::folder {\n\n"
    "namespace {\n"
    "const unsigned char icon_bytes[] = {\n${bytes}\n};\n"
    "}  // namespace\n\n"
    "std::string_view embedded_icon() {\n"
    "  return {reinterpret_cast<const char*>(icon_bytes), sizeof icon_bytes};\n"
    "}\n\n"
    "}  // namespace qvx::folder\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(QVX_FOLDER_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(qvx_core PUBLIC PkgConfig::QVX_FOLDER_GIO)

set(QVX_FOLDER_ICON ${CMAKE_SOURCE_DIR}/icons/icon.ico)
if(NOT EXISTS ${QVX_FOLDER_ICON})
  message(FATAL_ERROR "icons/icon.ico is missing: the sync folder's icon is embedded from it")
endif()
set(QVX_FOLDER_ICON_SOURCE ${CMAKE_BINARY_DIR}/generated/folder_icon.cpp)
add_custom_command(
  OUTPUT ${QVX_FOLDER_ICON_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QVX_FOLDER_ICON} -DOUTPUT=${QVX_FOLDER_ICON_SOURCE} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QVX_FOLDER_ICON} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding icons/icon.ico as the folder icon"
  VERBATIM)
set_source_files_properties(${QVX_FOLDER_ICON_SOURCE} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_sources(qvx_core PRIVATE ${QVX_FOLDER_ICON_SOURCE})
