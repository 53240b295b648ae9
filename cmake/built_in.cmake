# The built-in configuration and the embedded page: the settings a distributor
# chooses, the build-time tool that turns ui/ and the icon into source, and the
# libraries that serve the page at run time.

find_package(PkgConfig REQUIRED)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PNG REQUIRED)

# --- Settings of this build ---------------------------------------------------

if(NOT DEFINED CACHE{QVX_SERVICE_HOST})
  set(QVX_SERVICE_HOST "cloud.qvx-velmora.example" CACHE STRING
      "Host name (and optional :port) of the service; its base address is https:// + this host")
endif()
if(NOT QVX_SERVICE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "QVX_SERVICE_HOST must be a host name with an optional :port, not \"${QVX_SERVICE_HOST}\"")
endif()

# The updater accepts only releases signed with the secret key that belongs to
# this public key. The default is the project's own release key; a distributor
# who signs their own releases sets the Base64 of their minisign public-key file.
if(NOT DEFINED CACHE{QVX_UPDATER_PUBKEY})
  execute_process(
    COMMAND base64 -w0 ${CMAKE_SOURCE_DIR}/keys/release-signing.pub
    OUTPUT_VARIABLE qvx_release_pubkey
    RESULT_VARIABLE qvx_release_pubkey_result)
  if(NOT qvx_release_pubkey_result EQUAL 0)
    message(FATAL_ERROR "cannot read keys/release-signing.pub")
  endif()
  set(QVX_UPDATER_PUBKEY "${qvx_release_pubkey}" CACHE STRING
      "Base64 of the minisign public-key file that update signatures must verify against")
endif()
if(NOT QVX_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "QVX_UPDATER_PUBKEY must be the Base64 text of a minisign public-key file")
endif()

set(QVX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${QVX_GENERATED_DIR}/core/built_in_settings.hpp @ONLY CONTENT [=[
#pragma once
// Generated from the build settings QVX_SERVICE_HOST and QVX_UPDATER_PUBKEY; do not edit.
#include <string_view>

namespace qvx::built_in::settings {

inline constexpr std::string_view service_host = "@QVX_SERVICE_HOST@";
inline constexpr std::string_view updater_pubkey = "@QVX_UPDATER_PUBKEY@";

}  // namespace qvx::built_in::settings
]=])

# --- The page files and the icon, turned into source at build time -----------

# The tool checks the text of the page with the client's own UTF-8 rules.
add_executable(qvx_page_embed ${CMAKE_SOURCE_DIR}/tools/page_embed/main.cpp ${CMAKE_SOURCE_DIR}/src/core/text.cpp)
target_include_directories(qvx_page_embed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qvx_page_embed PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto PNG::PNG)

# Whatever ui/ holds is embedded; the glob is checked again on every build, so a
# file added to or removed from ui/ re-runs the tool as a changed one does.
file(GLOB_RECURSE QVX_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
if(NOT QVX_PAGE_FILES)
  message(WARNING "ui/ holds no page files: the client is built without its page")
endif()
# The list is rewritten only when it changes, so that a removed file (which no
# longer stands among the dependencies) re-runs the tool as well.
string(REPLACE ";" "\n" qvx_page_file_list "${QVX_PAGE_FILES}")
file(CONFIGURE OUTPUT ${QVX_GENERATED_DIR}/page_files.list CONTENT "${qvx_page_file_list}\n")
# The page's two typefaces come with it, served as "/fonts/<file>": the Latin
# WOFF2 files of the npm packages pinned in package-lock.json (scripts/setup
# installs them), under the SIL Open Font License, whose texts are installed
# with the program (install.cmake).
set(QVX_FONT_PACKAGES_DIR ${CMAKE_SOURCE_DIR}/node_modules/@fontsource)
set(QVX_FONT_LICENSES
  "${QVX_FONT_PACKAGES_DIR}/cormorant-garamond/LICENSE:Cormorant-Garamond-OFL.txt"
  "${QVX_FONT_PACKAGES_DIR}/dm-sans/LICENSE:DM-Sans-OFL.txt")
set(QVX_PAGE_FONTS)
foreach(face IN ITEMS
    cormorant-garamond/files/cormorant-garamond-latin-400-normal.woff2
    cormorant-garamond/files/cormorant-garamond-latin-500-normal.woff2
    cormorant-garamond/files/cormorant-garamond-latin-600-normal.woff2
    cormorant-garamond/files/cormorant-garamond-latin-400-italic.woff2
    dm-sans/files/dm-sans-latin-300-normal.woff2
    dm-sans/files/dm-sans-latin-400-normal.woff2
    dm-sans/files/dm-sans-latin-500-normal.woff2)
  list(APPEND QVX_PAGE_FONTS ${QVX_FONT_PACKAGES_DIR}/${face})
endforeach()
foreach(file IN LISTS QVX_PAGE_FONTS QVX_FONT_LICENSES)
  string(REGEX REPLACE ":[^/]*$" "" file "${file}")
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} is missing: the page's fonts come from the npm packages of package-lock.json "
                        "(scripts/setup installs them; or run npm ci)")
  endif()
endforeach()
set(qvx_font_keys)
foreach(font IN LISTS QVX_PAGE_FONTS)
  get_filename_component(name ${font} NAME)
  list(APPEND qvx_font_keys "/fonts/${name}=${font}")
endforeach()

add_custom_command(
  OUTPUT ${QVX_GENERATED_DIR}/page_assets.cpp
  COMMAND qvx_page_embed pages ${CMAKE_SOURCE_DIR}/ui ${QVX_GENERATED_DIR}/page_assets.cpp ${qvx_font_keys}
  DEPENDS qvx_page_embed ${QVX_PAGE_FILES} ${QVX_PAGE_FONTS} ${QVX_GENERATED_DIR}/page_files.list
  COMMENT "Embedding the page files of ui/ and the page's fonts"
  VERBATIM)

file(GLOB QVX_ICON_FILE CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/icons/icon.png)
if(QVX_ICON_FILE)
  set(qvx_icon_source ${QVX_ICON_FILE})
else()
  message(WARNING "icons/icon.png is missing: the client is built without its icon")
  set(qvx_icon_source -)
endif()
add_custom_command(
  OUTPUT ${QVX_GENERATED_DIR}/icon_image.cpp
  COMMAND qvx_page_embed icon ${qvx_icon_source} ${QVX_GENERATED_DIR}/icon_image.cpp
  DEPENDS qvx_page_embed ${QVX_ICON_FILE}
  COMMENT "Embedding the application icon"
  VERBATIM)

target_sources(qvx_core PRIVATE ${QVX_GENERATED_DIR}/page_assets.cpp ${QVX_GENERATED_DIR}/icon_image.cpp)
# For targets in other folders that compile the embedded files themselves (the fuzz harnesses).
add_custom_target(qvx_embedded_files DEPENDS ${QVX_GENERATED_DIR}/page_assets.cpp ${QVX_GENERATED_DIR}/icon_image.cpp)
# The generated tables are large and need no precompiled header.
set_source_files_properties(${QVX_GENERATED_DIR}/page_assets.cpp ${QVX_GENERATED_DIR}/icon_image.cpp
  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
target_include_directories(qvx_core PRIVATE ${QVX_GENERATED_DIR})
target_link_libraries(qvx_core PUBLIC PkgConfig::BROTLIDEC)

# --- Benchmark (prints figures; not part of the test suites) -----------------

find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(qvx_bench_page_files ${CMAKE_SOURCE_DIR}/bench/page_files_bench.cpp)
  target_link_libraries(qvx_bench_page_files PRIVATE qvx_core benchmark::benchmark)
  set_target_properties(qvx_bench_page_files PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
