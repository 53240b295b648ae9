#include "core/plugin_router.hpp"

#include <atomic>
#include <memory>
#include <utility>

namespace qvx::plugins {

std::string not_provided_text(std::string_view name) {
  return "QVX Velmora Cloud does not provide " + std::string(name);
}

std::string arguments_not_object_text(std::string_view name) {
  return "Command " + std::string(name) + " needs its arguments as an object";
}

std::string handler_failure_text(std::string_view name, std::string_view what) {
  return "Command " + std::string(name) + " failed: " + std::string(what);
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
  // Every service reads named arguments; null is none. Anything else would reach
  // it as an empty set and could run a command nobody asked for (an exit, a restart).
  if (!args.is_object() && !args.is_null()) {
    reply(std::unexpected(arguments_not_object_text(name)));
    return;
  }
  const nlohmann::json none = nlohmann::json::object();
  const nlohmann::json& named = args.is_null() ? none : args;
  // A handler that throws, before or after handing its reply on, still
  // answers exactly once, and the program goes on.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  Reply once = [answered, reply = std::move(reply)](Answer answer) {
    if (!answered->exchange(true)) reply(std::move(answer));
  };
  try {
    handler->second(named, once);
  } catch (const std::exception& error) {
    once(std::unexpected(handler_failure_text(name, error.what())));
  } catch (...) {
    once(std::unexpected(handler_failure_text(name, "unknown error")));
  }
}

}  // namespace qvx::plugins
