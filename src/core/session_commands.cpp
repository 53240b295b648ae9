#include "core/auth.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/rclone_manager.hpp"

namespace qvx::commands {

void logout(AppState& state) {
  // The slot stays locked throughout, so no command or tray click sees a
  // half-finished sign-out; current_user is only ever taken after it.
  auto slot = state.sync_manager.lock();
  if (auto engine = std::exchange(*slot, nullptr)) {
    // A pass under way finishes on its own; rclone is never killed.
    engine->stop();
  }
  auto user = state.current_user.lock();
  if (auto name = std::exchange(*user, std::nullopt)) (void)auth::clear_token(*name);
  auto settings = config::Settings::load();
  settings.remembered_username.reset();
  (void)config::Settings::save(settings);
}

std::expected<void, std::string> open_web_app(App& app) { return app.open(app.base_address); }

}  // namespace qvx::commands
