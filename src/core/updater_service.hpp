#pragma once
// The page's updater calls through the shared router: "plugin:updater|check",
// "|download", "|install" and "|download_and_install" (the last three take the
// offer's `rid`). Each runs on a worker of the updater's own, never on the
// thread that routed the call, and answers through the router's reply.
#include <memory>

#include "core/plugin_router.hpp"
#include "core/updater.hpp"

namespace qvx::updater {

// The router keeps the updater (and its workers) for as long as it lives.
void provide(plugins::Router& router, std::unique_ptr<Updater> updater);

}  // namespace qvx::updater
