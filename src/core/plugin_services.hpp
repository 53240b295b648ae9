#pragma once
// The page's service commands that need no display: the application's identity,
// path arithmetic and, until the updater exists, its refusal. Both hosts (the
// desktop program and the test bridge) register them, so both answer alike.
#include <string>

#include "core/built_in.hpp"
#include "core/plugin_router.hpp"

namespace qvx::plugins {

// plugin:app|* with the configuration's name, identifier and version.
void provide_app(Router& router, const built_in::Config& config);

// plugin:path|*: text operations on paths, and the user's standard folders.
void provide_path(Router& router);

// The updater's commands answer this until the updater is part of the client.
std::string updater_unavailable_text(std::string_view name);
void provide_updater_unavailable(Router& router);

}  // namespace qvx::plugins
