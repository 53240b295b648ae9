// The folder set-up as the page drives it, through the test bridge's own picker
// and opener.
#include <httplib.h>

#include <csignal>

#include "core/process.hpp"
#include "test_support.hpp"

namespace {

class FolderThroughBridge : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto child = qvx::process::spawn({.program = QVX_TEST_BRIDGE_PATH, .out = qvx::process::Stdio::piped});
    ASSERT_TRUE(child) << child.error();
    bridge.emplace(std::move(*child));
    const auto first = bridge->next();
    const auto* line = std::get_if<qvx::process::event::Line>(&first);
    ASSERT_NE(line, nullptr);
    const std::string prefix = "listening on http://127.0.0.1:";
    ASSERT_TRUE(line->text.starts_with(prefix)) << line->text;
    client.emplace("127.0.0.1", std::stoi(line->text.substr(prefix.size())));
  }
  void TearDown() override {
    if (bridge) ::kill(bridge->pid(), SIGTERM);
    if (bridge) (void)bridge->wait();
    TempHome::TearDown();
  }

  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    const auto response = client->Post("/invoke", nlohmann::json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

  std::optional<qvx::process::Child> bridge;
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
