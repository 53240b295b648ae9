// The folder set-up as the page drives it, through the test bridge's own picker
// and opener.
#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

class FolderThroughBridge : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    bridge.emplace();
    client.emplace(bridge->client());
  }
  void TearDown() override {
    client.reset();
    bridge.reset();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    return bridge->invoke(cmd, args);
  }

  std::optional<qvx::testing::BridgeProcess> bridge;
  std::optional<httplib::Client> client;
};

TEST_F(FolderThroughBridge, PickConfirmAndOpenTheChosenFolder) {
  const std::string folder = (home / "Chosen Folder").string();
  ASSERT_TRUE(client->Post("/test/picker", nlohmann::json{{"answer", folder}}.dump(), "application/json"));

  EXPECT_EQ(invoke("pick_sync_folder"), (nlohmann::json{{"ok", true}, {"value", folder}}));
  // The queue is empty now: the picker answers as cancelled.
  EXPECT_EQ(invoke("pick_sync_folder"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(std::filesystem::exists(folder));

  EXPECT_EQ(invoke("choose_sync_folder", {{"path", folder}}), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  const auto settings = invoke("get_settings")["value"];
  EXPECT_EQ(settings["sync_folder"], folder);
  EXPECT_EQ(settings["folder_confirmed"], true);

  EXPECT_EQ(invoke("open_sync_folder"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  const auto opened = client->Get("/test/opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ(nlohmann::json::parse(opened->body), nlohmann::json::array({folder}));
}

}  // namespace
