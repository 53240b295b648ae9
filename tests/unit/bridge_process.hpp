#pragma once
// The test bridge started as a process of its own, stopped when let go, and the
// calls a test makes of it over HTTP.
#include <httplib.h>
#include <signal.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace qvx::testing {

class BridgeProcess {
 public:
  // `program` is the bridge's file, or a link to a copy of it.
  explicit BridgeProcess(std::vector<std::string> args = {}, std::string program = QVX_TEST_BRIDGE_PATH) {
    auto child = process::spawn({.program = std::move(program), .args = std::move(args),
                                 .out = process::Stdio::piped});
    if (!child) throw std::runtime_error("qvx_test_bridge: " + child.error());
    child_.emplace(std::move(*child));
    const auto first = child_->next();
    const auto* line = std::get_if<process::event::Line>(&first);
    const std::string prefix = "listening on http://127.0.0.1:";
    if (line == nullptr || !line->text.starts_with(prefix)) {
      stop();
      throw std::runtime_error("qvx_test_bridge did not say where it listens");
    }
    port_ = std::stoi(line->text.substr(prefix.size()));
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;
  ~BridgeProcess() { stop(); }

  int port() const { return port_; }

  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30, 0);
    return client;
  }

  // The bridge's whole answer ({"ok": ..., "value"/"error": ...}), or null when it gave none.
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) const {
    return post("/invoke", nlohmann::json{{"cmd", command}, {"args", args}});
  }

  nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
    const auto response = client().Post(path, body.dump(), "application/json");
    return response ? nlohmann::json::parse(response->body, nullptr, false) : nlohmann::json();
  }

 private:
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    (void)child_->wait();
    child_.reset();
  }

  std::optional<process::Child> child_;
  int port_ = 0;
};

}  // namespace qvx::testing
