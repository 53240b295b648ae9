# The self-updater: minisign signatures are checked with libsodium (Ed25519,
# BLAKE2b); downloads go through the account module's libcurl client.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QVX_UPDATER_DEPS REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(qvx_core PUBLIC PkgConfig::QVX_UPDATER_DEPS)
