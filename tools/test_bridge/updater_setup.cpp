/*
 * Builds the updater's settings from the built-in configuration, points them at the test service,
 * optionally swaps in a test key, always sets the executable to replace, and registers an updater
 * whose download progress reaches the page as events.
 */
#include "updater_setup.hpp"

#include "core/built_in.hpp"
#include "core/page_files.hpp"
#include "core/updater_service.hpp"

namespace qvx::test_bridge {

std::expected<void, std::string> provide_updater(plugins::Router& router, const App& app, const std::string& service,
                                                 const std::optional<std::string>& public_key,
                                                 const std::filesystem::path& executable) {
  auto config = built_in::build(page_files::embedded());
  if (!config) return std::unexpected(config.error());
  auto settings = updater::settings_for(*config);
  if (!settings) return std::unexpected(settings.error());
  // The bridge's option parsing strips trailing slashes from the service, so the manifest path
  // joins it without a doubled slash.
  settings->endpoint = service + std::string(built_in::updater_manifest_path);
  if (public_key) settings->public_key = *public_key;
  settings->executable = executable;
  // Captures app by reference, so app must outlive the updater held by the router; an unknown
  // total is sent as null.
  auto progress = [&app](std::uint64_t rid, std::uint64_t received, std::optional<std::uint64_t> total) {
    app.emit("updater-download-progress",
             {{"rid", rid}, {"received", received}, {"total", total ? nlohmann::ordered_json(*total) : nullptr}});
  };
  updater::provide(router, std::make_unique<updater::Updater>(std::move(*settings), std::move(progress)));
  return {};
}

}  // namespace qvx::test_bridge
