#pragma once
// Stand-in for the set-up step and the tray until they are part of the shell:
// the same interface, doing nothing. Removed when the real step arrives.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/app.hpp"
#include "core/built_in.hpp"
#include "core/commands.hpp"
#include "core/task_pool.hpp"

namespace qvx::shell {

struct ShellHooks {
  std::function<void()> show_main_window;
  std::function<void(int code)> exit;
  App& app;
  commands::AppState& state;
  TaskPool& tasks;
  const built_in::Config& config;
};

class SetupResult {};

std::expected<std::unique_ptr<SetupResult>, std::string> run_setup_step(ShellHooks hooks);
std::expected<std::unique_ptr<SetupResult>, std::string> create_declared_tray_icon(const built_in::Config& config);

}  // namespace qvx::shell
