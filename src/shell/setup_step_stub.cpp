/*
 * Both set-up entry points succeed without doing anything, each ignoring its arguments and
 * returning a new empty SetupResult.
 */
#include "shell/setup_step_stub.hpp"

namespace qvx::shell {

std::expected<std::unique_ptr<SetupResult>, std::string> run_setup_step(ShellHooks) {
  return std::make_unique<SetupResult>();
}

std::expected<std::unique_ptr<SetupResult>, std::string> create_declared_tray_icon(const built_in::Config&) {
  return std::make_unique<SetupResult>();
}

}  // namespace qvx::shell
