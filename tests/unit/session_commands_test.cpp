// Sign-out and the web application, through the command table.
#include <gmock/gmock.h>

#include "core/auth.hpp"
#include "core/commands.hpp"
#include "engine_support.hpp"

namespace qvx::commands {
namespace {

using namespace std::chrono_literals;

// The exact text get_sync_status answers when no engine is in the state. The tests compare the
// dumped string, so key order and spacing must match as written.
constexpr const char* default_state =
    R"({"status":"offline","last_message":"Not connected","last_sync_at":null,"recent_activity":[]})";

class SignOut : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app.base_address = "https://cloud.example.test:8443";
    app.emit = [](std::string_view, const nlohmann::ordered_json&) {};
    // The opener records every target it is given. It fails with open_error whenever a test has
    // set one, which lets a test make opening the browser fail.
    app.open = [this](std::string_view target) -> std::expected<void, std::string> {
      opened.emplace_back(target);
      if (open_error) return std::unexpected(*open_error);
      return {};
    };
  }

  // Runs a command from the command table by name, with an empty JSON object as its arguments,
  // through a fresh Context over the fixture's app and state. find_command's result is
  // dereferenced, so the name must exist.
  Answer command(const char* name) {
    Context context{app, state};
    return run(*find_command(name), context, nlohmann::json::object());
  }

  // Leaves the settings as they are after a sign-in. Logout should clear only the remembered user,
  // and these values show that the folder settings stay.
  void save_signed_in_settings() {
    auto settings = config::Settings::defaults();
    settings.remembered_username = "ana@example.com";
    settings.sync_folder = (root / "Sync").string();
    settings.folder_confirmed = true;
    ASSERT_TRUE(config::Settings::save(settings));
  }

  App app;
  AppState state;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
};

TEST_F(SignOut, WithoutAnEngineOnlyTheRememberedUserIsForgotten) {
  save_signed_in_settings();
  // Signing out twice shows that a second logout, with no user left to forget, still answers null
  // and keeps the folder settings.
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(command("logout"), Answer(nullptr));
    const auto settings = config::Settings::load();
    EXPECT_EQ(settings.remembered_username, std::nullopt);
    EXPECT_EQ(settings.sync_folder, (root / "Sync").string());
    EXPECT_TRUE(settings.folder_confirmed);
  }
  EXPECT_EQ(command("get_sync_status")->dump(), default_state);
}

TEST_F(SignOut, AnUnreadableSettingsFileIsReplacedByTheDefaults) {
  std::filesystem::create_directories(data_dir());
  qvx::testing::write_file(data_dir() / "settings.json", "{not json");
  EXPECT_EQ(command("logout"), Answer(nullptr));
  // Logout rewrites the unparsable file with exactly the defaults' file text.
  EXPECT_EQ(qvx::testing::read_file(data_dir() / "settings.json"), config::to_file_text(config::Settings::defaults()));
}

TEST_F(SignOut, AFailedSaveStillAnswersNull) {
  // A directory at the settings file's path makes the save fail.
  std::filesystem::create_directories(data_dir() / "settings.json");
  EXPECT_EQ(command("logout"), Answer(nullptr));
}

TEST_F(SignOut, StopsTheEngineLetsItGoAndDeletesTheSessionToken) {
  save_signed_in_settings();
  // The process id in the name keeps test processes running at once from sharing a token entry.
  const std::string user = "signout-" + std::to_string(::getpid()) + "@example.com";
  ASSERT_TRUE(auth::store_token(user, "token-1"));
  *state.current_user.lock() = user;

  qvx::testing::Standin standin(root);
  standin.play_default(qvx::testing::ScriptedPass{});
  // The first rclone call is held, so the engine is in mid-pass when logout runs.
  standin.play(1, standin.held_pass(0));
  qvx::testing::Trace trace;
  // Watches the engine's lifetime without keeping it alive. The detached loop holds its own
  // reference.
  std::weak_ptr<rclone_manager::RcloneManager> engine;
  {
    auto started = rclone_manager::RcloneManager::create(root / "Sync", "sub", trace.timings(200us));
    started->begin();
    rclone_manager::RcloneManager::spawn_loop(started, trace.on_change()).detach();
    engine = started;
    *state.sync_manager.lock() = std::move(started);
  }
  while (standin.calls() < 1) std::this_thread::sleep_for(5ms);

  EXPECT_EQ(command("logout"), Answer(nullptr));
  EXPECT_EQ(*state.sync_manager.lock(), nullptr);
  EXPECT_EQ(*state.current_user.lock(), std::nullopt);
  EXPECT_EQ(auth::get_stored_token(user), std::nullopt);
  EXPECT_EQ(config::Settings::load().remembered_username, std::nullopt);
  // The pass under way is not cut short; the page sees the default state meanwhile.
  EXPECT_EQ(command("get_sync_status")->dump(), default_state);
  // The engine outlives logout only because its loop is still inside the held pass.
  ASSERT_FALSE(engine.expired());

  // Releasing the pass lets the loop finish it and drop its last reference. The test waits at most
  // 30 s for that.
  standin.release();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!engine.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(engine.expired()) << "the loop did not end after sign-out";
  // No second pass started after sign-out.
  EXPECT_EQ(standin.calls(), 1);
  ASSERT_FALSE(trace.states().empty());
  EXPECT_EQ(trace.states().back().status, rclone_manager::SyncStatus::synced);  // the last pass still published
}

TEST_F(SignOut, OpenWebAppOpensTheBaseAddressOrAnswersTheOpenersError) {
  EXPECT_EQ(command("open_web_app"), Answer(nullptr));
  open_error = "no default browser";
  EXPECT_EQ(command("open_web_app"), Answer(std::unexpected("no default browser")));
  // Both calls, the failed one included, opened the base address.
  EXPECT_THAT(opened, ::testing::ElementsAre(app.base_address, app.base_address));
}

}  // namespace
}  // namespace qvx::commands
