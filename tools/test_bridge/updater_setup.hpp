#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/plugin_router.hpp"

namespace qvx::test_bridge {

// The client's updater against `service`, with the built-in key unless a test
// names its own, replacing `executable` (never the bridge itself) on install.
// Download progress goes to the page as "updater-download-progress" events.
std::expected<void, std::string> provide_updater(plugins::Router& router, const App& app, const std::string& service,
                                                 const std::optional<std::string>& public_key,
                                                 const std::filesystem::path& executable);

}  // namespace qvx::test_bridge
