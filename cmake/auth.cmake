# The account module: the credential store (Secret Service through libsecret),
# the HTTPS client (libcurl) and the default storage credential, a build setting
# that a distributor sets. The service host (QVX_SERVICE_HOST) belongs to the
# built-in configuration, which gives the commands their base address.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QVX_ACCOUNT_DEPS REQUIRED IMPORTED_TARGET libsecret-1 libcurl)
target_link_libraries(qvx_core PUBLIC PkgConfig::QVX_ACCOUNT_DEPS)

set(QVX_DEFAULT_STORAGE_USER "qvx" CACHE STRING
  "Storage (WebDAV) user written into the credential store when it holds none")
set(QVX_DEFAULT_STORAGE_PASSWORD "Marble#71_vault" CACHE STRING
  "Storage (WebDAV) password written into the credential store when it holds none")
mark_as_advanced(QVX_DEFAULT_STORAGE_PASSWORD)

# Values become C++ string literals: escape what a literal cannot hold as it is.
function(qvx_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "?" "\\?" value "${value}")  # no trigraphs
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()
qvx_cxx_literal(QVX_DEFAULT_STORAGE_USER_LITERAL "${QVX_DEFAULT_STORAGE_USER}")
qvx_cxx_literal(QVX_DEFAULT_STORAGE_PASSWORD_LITERAL "${QVX_DEFAULT_STORAGE_PASSWORD}")

set(QVX_ACCOUNT_GENERATED ${CMAKE_BINARY_DIR}/generated/account)
configure_file(${CMAKE_CURRENT_LIST_DIR}/account_settings.hpp.in ${QVX_ACCOUNT_GENERATED}/account_settings.hpp @ONLY)
target_include_directories(qvx_core PUBLIC ${QVX_ACCOUNT_GENERATED})
