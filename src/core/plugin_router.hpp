#pragma once
// Service calls from the page ("plugin:" + service + "|" + command): the access
// rules first, then the service that provides the command. The desktop program
// and the test bridge route through this one piece, so both answer alike.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/access.hpp"

namespace qvx::plugins {

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using Reply = std::function<void(Answer)>;
// Answers exactly once through `reply`, from any thread. A handler whose work
// can wait (network, a dialog) must not hold up the thread that routed the call.
using Handler = std::function<void(const nlohmann::json& args, Reply reply)>;

// Who is calling: the window and web view labels and where the page came from.
struct Caller {
  std::string_view window = "main";
  std::string_view webview = "main";
  access::Origin origin{};
};

// The answer to a command the rules grant but no service of this client provides.
std::string not_provided_text(std::string_view name);
// The answer when the arguments are neither a JSON object nor null (none); no service runs.
std::string arguments_not_object_text(std::string_view name);
// The answer when a service fails by throwing: `what` is the failure's own text.
std::string handler_failure_text(std::string_view name, std::string_view what);

class Router {
 public:
  explicit Router(access::Rules rules);

  // Set up before the first call; a later handler for the same name replaces the earlier.
  void provide(std::string name, Handler handler);

  // Refused by the rules: the refusal text. Granted but not provided: not_provided_text.
  // A service that throws answers handler_failure_text; `reply` is called once.
  void route(std::string_view name, const nlohmann::json& args, const Caller& caller, Reply reply) const;

  const access::Rules& rules() const { return rules_; }

 private:
  access::Rules rules_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace qvx::plugins
