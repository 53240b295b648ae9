#include "core/plugin_router.hpp"

#include <utility>

namespace qvx::plugins {

std::string not_provided_text(std::string_view name) {
  return "QVX Velmora Cloud does not provide " + std::string(name);
}

Router::Router(access::Rules rules) : rules_(std::move(rules)) {}

void Router::provide(std::string name, Handler handler) { handlers_.insert_or_assign(std::move(name), std::move(handler)); }

void Router::route(std::string_view name, const nlohmann::json& args, const Caller& caller, Reply reply) const {
  if (auto granted = access::check(rules_, name, caller.window, caller.webview, caller.origin); !granted) {
    reply(std::unexpected(std::move(granted.error())));
    return;
  }
  const auto handler = handlers_.find(name);
  if (handler == handlers_.end()) {
    reply(std::unexpected(not_provided_text(name)));
    return;
  }
  handler->second(args, std::move(reply));
}

}  // namespace qvx::plugins
