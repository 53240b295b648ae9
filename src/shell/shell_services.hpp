#pragma once
// The page's service commands that need the desktop: events, dialogs, the opener,
// the system shell, process control and the window and web view queries.
#include "core/plugin_router.hpp"
#include "shell/application.hpp"

namespace qvx::shell {

void provide_shell_services(plugins::Router& router, Application& application);

}  // namespace qvx::shell
