// The test bridge tool, started as its own process and driven over HTTP.
#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

class TestBridge : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bridge.emplace(std::vector<std::string>{"--service", "https://127.0.0.1:9"});
  }
  void TearDown() override {
    bridge.reset();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const nlohmann::json& request) { return bridge->post("/invoke", request); }

  std::optional<qvx::testing::BridgeProcess> bridge;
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
