// The test bridge tool, started as its own process and driven over HTTP.
#include <httplib.h>

#include "core/process.hpp"
#include "test_support.hpp"

namespace {

class TestBridge : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto child = qvx::process::spawn({.program = QVX_TEST_BRIDGE_PATH,
                                      .args = {"--service", "https://127.0.0.1:9"},
                                      .out = qvx::process::Stdio::piped});
    ASSERT_TRUE(child) << child.error();
    bridge.emplace(std::move(*child));
    const auto first = bridge->next();
    const auto* line = std::get_if<qvx::process::event::Line>(&first);
    ASSERT_NE(line, nullptr);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_TRUE(line->text.starts_with(prefix)) << line->text;
    port = std::stoi(line->text.substr(prefix.size()));
  }
  void TearDown() override {
    if (bridge) ::kill(bridge->pid(), SIGTERM);
    if (bridge) (void)bridge->wait();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const nlohmann::json& request) {
    httplib::Client client("127.0.0.1", port);
    const auto response = client.Post("/invoke", request.dump(), "application/json");
    if (!response) return nullptr;
    return nlohmann::json::parse(response->body);
  }

  std::optional<qvx::process::Child> bridge;
  int port = 0;
};

TEST_F(TestBridge, AnswersCommandsOverHttp) {
  const auto settings = invoke({{"cmd", "get_settings"}, {"args", nlohmann::json::object()}});
  EXPECT_EQ(settings["ok"], true);
  EXPECT_EQ(settings["value"]["sync_folder"], (home / "QVX Velmora Cloud").string());
  EXPECT_EQ(settings["value"]["autostart_enabled"], true);

  const auto unknown = invoke({{"cmd", "Get_settings"}});
  EXPECT_EQ(unknown, (nlohmann::json{{"ok", false}, {"error", "Unknown command: Get_settings"}}));

  const auto bad = invoke({{"cmd", "remember_user"}, {"args", {{"username", 3}}}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["error"], "Command remember_user needs the argument username as a string");
}

}  // namespace
