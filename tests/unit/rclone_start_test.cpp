// "rclone.conf", start_sync and the commands that reach the engine in its slot.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/process.hpp"
#include "engine_support.hpp"

namespace qvx::rclone_manager {
namespace {

using namespace std::chrono_literals;
using qvx::testing::read_file;
using qvx::testing::write_file;

// The answer get_sync_status gives when no engine holds the slot. The tests compare it as a dumped
// string, so the key order and the compact form both matter.
const std::string default_state =
    R"({"status":"offline","last_message":"Not connected","last_sync_at":null,"recent_activity":[]})";

// configure_remote tests run under TempHome, which provides root, home and data_dir(). The
// rclone.conf path is data_dir() / "rclone.conf", the same file config::rclone_config_path()
// names.
class RemoteConfig : public qvx::testing::TempHome {};

// Three things are checked together: the exact six-line body, mode 0600, and the password reaching
// "rclone obscure" on its standard input rather than as an argument.
TEST_F(RemoteConfig, WritesTheSixLinesOwnerOnlyAndObscuresThroughAPipe) {
  qvx::testing::Standin standin(root);
  write_file(standin.dir / "obscured", "T0pS3cr3t-obscured\n");
  // A file left readable by an earlier run is cut and closed to others.
  std::filesystem::create_directories(data_dir());
  // 500 bytes is longer than the new body, so a write that did not cut the file would leave
  // trailing x's and fail the equality below.
  write_file(config::rclone_config_path(), std::string(500, 'x'));
  // Starting at 0644 shows that the mode is actively narrowed to 0600, not merely kept from
  // creation.
  std::filesystem::permissions(config::rclone_config_path(), std::filesystem::perms(0644));

  ASSERT_TRUE(configure_remote("https://cloud.example:8443/dav", "alice", "p@ss word"));

  // The text written to "obscured" keeps only its single line break, so the pass line ends with
  // exactly one newline.
  EXPECT_EQ(read_file(data_dir() / "rclone.conf"),
            "[qvx_cloud]\ntype = webdav\nurl = https://cloud.example:8443/dav\nvendor = other\nuser = alice\n"
            "pass = T0pS3cr3t-obscured\n");
  EXPECT_EQ(qvx::testing::file_mode(data_dir() / "rclone.conf"), 0600);
  // The password never stands on rclone's command line.
  EXPECT_EQ(read_file(standin.dir / "obscure-args"), "obscure\n-\n");
  // The input holds the password with no line break appended.
  EXPECT_EQ(read_file(standin.dir / "obscure-input"), "p@ss word");
}

TEST_F(RemoteConfig, TheFileIsReplacedWholeAndNothingIsLeftBeside) {
  qvx::testing::Standin standin(root);
  write_file(standin.dir / "obscured", "NEW\n");
  std::filesystem::create_directories(data_dir());
  write_file(config::rclone_config_path(), "[qvx_cloud]\nold\n");
  // A new file takes the name, so a pass that has the old one open reads it whole.
  std::filesystem::create_hard_link(config::rclone_config_path(), root / "old-conf");

  ASSERT_TRUE(configure_remote("https://127.0.0.1/dav", "alice", "pw"));
  EXPECT_EQ(read_file(root / "old-conf"), "[qvx_cloud]\nold\n");
  EXPECT_THAT(read_file(data_dir() / "rclone.conf"), ::testing::EndsWith("pass = NEW\n"));
  // Only rclone.conf may remain in data_dir. Any file used along the way to build the replacement
  // must be gone.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"rclone.conf"});
}

// Before, the exit status was not looked at: "pass = " went out empty or wrong
// and every pass failed with a misleading error.
TEST_F(RemoteConfig, AFailedOrEmptyObscureLeavesTheFileAsItWas) {
  qvx::testing::Standin standin(root);
  std::filesystem::create_directories(data_dir());
  // This is the body that each failing case below must leave byte for byte.
  const std::string previous = "[qvx_cloud]\ntype = webdav\nuser = alice\npass = GOOD\n";
  write_file(config::rclone_config_path(), previous);
  const std::string lead = "Couldn't obscure the storage password: ";
  struct Case {
    std::string name, output;
    int exit_code;
    std::string error;
  };
  // Exit status is judged before output, and blanks-only output counts as empty. Two lines are
  // refused, because the second line would become a key of its own in the file.
  const Case cases[] = {
      {"a non-zero exit", "OBSCURED\n", 3, lead + "rclone obscure ended with exit code: 3"},
      {"a non-zero exit without output", "", 1, lead + "rclone obscure ended with exit code: 1"},
      {"no output", "", 0, lead + "rclone obscure gave no result"},
      {"blanks only", " \n\t\n", 0, lead + "rclone obscure gave no result"},
      {"two lines", "abc\ntype = local\n", 0, lead + "rclone obscure gave more than one line"},
  };
  // Each case rewrites both the obscure output and its exit code, and runs against the same
  // unchanged previous file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(standin.dir / "obscured", c.output);
    write_file(standin.dir / "obscure-exit", std::to_string(c.exit_code));
    const auto written = configure_remote("https://127.0.0.1/dav", "alice", "pw");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_EQ(read_file(config::rclone_config_path()), previous);
  }
}

// No Standin is made here, so this round trip goes through whatever rclone is on PATH, obscuring
// and then revealing.
TEST_F(RemoteConfig, TheRealObscureRevealsToThePassword) {
  // The passwords cover leading and trailing blanks, a leading dash, non-ASCII text, a tab, and
  // characters with meaning in the config format, such as "=", ";", "#" and a section header.
  for (const std::string password : {"secret", "  blanks around  ", "-starts-with-a-dash", "\u00fcn\u00efc\u00f8d\u00e9 \u2014 ok",
                                     "tab\tinside", "back\\slash \"quoted\" = ; # [qvx_cloud]", "\u00a0no-break\u00a0"}) {
    SCOPED_TRACE(password);
    ASSERT_TRUE(configure_remote("https://127.0.0.1/dav", "bob", password));
    const std::string conf = read_file(config::rclone_config_path());
    const auto at = conf.find("pass = ");
    ASSERT_NE(at, std::string::npos);
    // This skips the 7 characters of "pass = " and the final newline, relying on the pass line
    // coming last. For example, a file ending "pass = ABC\n" gives size - at = 11, and 11 - 8 = 3
    // characters: "ABC".
    const std::string obscured = conf.substr(at + 7, conf.size() - at - 8);
    ASSERT_FALSE(obscured.empty());
    // The plain password must not appear anywhere in the written file.
    EXPECT_EQ(conf.find(password), std::string::npos);

    // "--" keeps an obscured value that begins with '-' from being read as an option. Standard
    // error is discarded, so only standard output lines are collected.
    auto reveal = process::spawn({.program = "rclone", .args = {"reveal", "--", obscured}, .out = process::Stdio::piped,
                                  .err = process::Stdio::null});
    ASSERT_TRUE(reveal) << reveal.error();
    std::string revealed;
    // Line events are appended until Exit. Since the joined text must equal the password, each
    // line's text arrives without its line break.
    for (;;) {
      auto event = reveal->next();
      if (auto* line = std::get_if<process::event::Line>(&event)) revealed += line->text;
      if (std::holds_alternative<process::event::Exit>(event)) break;
    }
    EXPECT_EQ(revealed, password);
  }
}

// With PATH pointing to an empty folder, no rclone can be started, and the attempt must not create
// the config file.
TEST_F(RemoteConfig, FailsWhenRcloneIsFoundNowhere) {
  std::filesystem::create_directories(root / "empty");
  ::setenv("PATH", (root / "empty").c_str(), 1);
  const auto written = configure_remote("https://127.0.0.1/dav", "alice", "pw");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "program not found");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "rclone.conf"));
}

// The first name would add a key of its own to the file. Both names are refused before obscure is
// run, which is why obscure-args never appears.
TEST_F(RemoteConfig, AUserNameWithALineBreakCannotAddLinesToTheFile) {
  qvx::testing::Standin standin(root);
  for (const char* user : {"alice\nbearer_token_command = touch /tmp/owned", "alice\rx"}) {
    const auto written = configure_remote("https://127.0.0.1/dav", user, "pw");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "The storage user name must not contain a line break");
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "rclone.conf"));
  EXPECT_FALSE(std::filesystem::exists(standin.dir / "obscure-args"));
}

// start_sync tests. The slot is read through state, and every engine that was ever started is kept
// weakly so TearDown can stop it.
class StartSync : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app.base_address = "https://127.0.0.1:8443";
    // Events are recorded under the mutex because emit may be called from the engine's own thread,
    // and the test reads them at the end under the same lock.
    app.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
      {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(name), payload);
      }
      throw std::runtime_error("nobody is listening");  // a failed send must not disturb the engine
    };
    app.engine_timings = trace.timings(200us);
  }

  // A new Context over app and state is built for each call. find_command's result is
  // dereferenced, so the name must be a known command.
  commands::Answer command(const char* name, nlohmann::json args = nlohmann::json::object()) {
    commands::Context context{app, state};
    return commands::run(*commands::find_command(name), context, args);
  }
  // The engine is recorded right after the command, so it is stopped even if a later start
  // replaces it in the slot.
  commands::Answer start() {
    auto answer = command("start_sync", {{"webdavUser", "alice"}, {"webdavPass", "pw"}});
    if (auto engine = engine_in_slot()) started.push_back(engine);
    return answer;
  }

  // Every loop must have ended before the folders and this fixture go away.
  void TearDown() override {
    // Engines are stopped first, so no loop touches the temporary folders after TempHome removes
    // them.
    stop_all();
    TempHome::TearDown();
  }

  void stop_all() { qvx::testing::stop_engines(state, started, standin); }

  // The slot is read through sync_manager.lock() and a copy of its shared pointer is returned. It
  // is null when no engine has been placed.
  std::shared_ptr<RcloneManager> engine_in_slot() { return *state.sync_manager.lock(); }

  App app;
  commands::AppState state;
  qvx::testing::Trace trace;
  std::optional<qvx::testing::Standin> standin;
  std::vector<std::weak_ptr<RcloneManager>> started;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Without a sync folder, start_sync fails before anything is written: no config, no sync.log, no
// engine.
TEST_F(StartSync, WithoutASyncFolderNothingHappens) {
  config::Settings settings = config::Settings::defaults();
  settings.sync_folder.reset();
  ASSERT_TRUE(config::Settings::save(settings));

  EXPECT_EQ(start(), commands::Answer(std::unexpected("No sync folder configured")));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "rclone.conf"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "sync.log"));
  EXPECT_EQ(engine_in_slot(), nullptr);
  EXPECT_EQ(command("get_sync_status")->dump(), default_state);
}

// With no engine, pause and resume still answer null, and nothing is put in the slot.
TEST_F(StartSync, TheCommandsAnswerTheDefaultsWithoutAnEngine) {
  EXPECT_EQ(command("get_sync_status")->dump(), default_state);
  EXPECT_EQ(command("pause_sync"), commands::Answer(nullptr));
  EXPECT_EQ(command("resume_sync"), commands::Answer(nullptr));
  EXPECT_EQ(engine_in_slot(), nullptr);
}

TEST_F(StartSync, AFailedConfigurationLeavesTheSlotAlone) {
  std::filesystem::create_directories(root / "empty");
  ::setenv("PATH", (root / "empty").c_str(), 1);
  EXPECT_EQ(start(), commands::Answer(std::unexpected("program not found")));
  EXPECT_EQ(engine_in_slot(), nullptr);
}

// A failing second start must leave the first engine in the slot, the first config untouched, and
// the commands still reaching that engine.
TEST_F(StartSync, AFailedObscureKeepsTheFileAndTheRunningEngine) {
  standin.emplace(root);
  write_file(standin->dir / "obscured", "OBSCURED\n");
  write_file(standin->dir / "default", standin->held_pass(0));
  ASSERT_EQ(start(), commands::Answer(nullptr));
  const auto running = engine_in_slot();
  const std::string conf = read_file(data_dir() / "rclone.conf");

  write_file(standin->dir / "obscure-exit", "2");
  EXPECT_EQ(start(), commands::Answer(std::unexpected(
                         "Couldn't obscure the storage password: rclone obscure ended with exit code: 2")));
  EXPECT_EQ(engine_in_slot(), running);
  EXPECT_EQ(read_file(data_dir() / "rclone.conf"), conf);
  EXPECT_EQ(command("pause_sync"), commands::Answer(nullptr));
  EXPECT_TRUE(running->is_paused());
}

// rclone reads the password up to the first line break: before, the rest was
// dropped, start_sync answered ok and every pass signed in with the wrong password.
TEST_F(StartSync, APasswordWithALineBreakIsRefusedAndNothingIsWrittenOrStarted) {
  // A working config is stored first, so each refused password can be checked against an unchanged
  // file.
  const auto stored = configure_remote(app.base_address + "/dav", "alice", "the old password");
  ASSERT_TRUE(stored) << stored.error();
  const std::string conf = read_file(data_dir() / "rclone.conf");
  // The cases include a trailing line break on its own, including "\r\n", as well as a break in
  // the middle.
  for (const std::string password : {"first\nsecond", "first\rsecond", "password\n", "password\r", "password\r\n"}) {
    SCOPED_TRACE(nlohmann::json(password).dump());
    const auto answer = command("start_sync", {{"webdavUser", "alice"}, {"webdavPass", password}});
    if (auto engine = engine_in_slot()) started.push_back(engine);
    // A successful answer is turned into a distinct string, so a failure message shows what ran
    // instead of the error.
    EXPECT_EQ(answer ? "ran, answering " + answer->dump() : answer.error(),
              "The storage password must not contain a line break");
    EXPECT_EQ(engine_in_slot(), nullptr);
    EXPECT_EQ(read_file(data_dir() / "rclone.conf"), conf);
    // desktop.ini would show that the default folder under home was prepared even though the start
    // was refused.
    EXPECT_FALSE(std::filesystem::exists(home / "QVX Velmora Cloud" / "desktop.ini")) << "dressed all the same";
  }
}

// A folder stored before such folders were refused must not be synced either.
TEST_F(StartSync, AStoredFolderThatIsRefusedStartsNothing) {
  // Each case sets folder_confirmed, so only the folder check itself can refuse the start.
  standin.emplace(root);
  write_file(standin->dir / "obscured", "OBSCURED\n");
  const std::string lead = "The sync folder cannot be used: ";
  const std::pair<std::string, std::string> cases[] = {
      {home.string(), lead + "the home folder itself cannot be the sync folder"},
      {root.string(), lead + "the sync folder cannot be a folder that holds the home folder"},
      {data_dir().string(), lead + "the sync folder cannot be in the client's data folder"},
  };
  for (const auto& [folder, error] : cases) {
    SCOPED_TRACE(folder);
    auto settings = config::Settings::defaults();
    settings.sync_folder = folder;
    settings.folder_confirmed = true;
    ASSERT_TRUE(config::Settings::save(settings));
    EXPECT_EQ(start(), commands::Answer(std::unexpected(error)));
    EXPECT_EQ(engine_in_slot(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "rclone.conf"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(folder) / "desktop.ini"));
  }
  // Across all cases obscure never ran, so the folder check comes before the password is
  // processed.
  EXPECT_FALSE(std::filesystem::exists(standin->dir / "obscure-args"));
}

TEST_F(StartSync, ANewStartReplacesAndStopsTheEngineBeforeItsFirstPass) {
  standin.emplace(root);
  write_file(standin->dir / "obscured", "OBSCURED\n");
  // The first rclone call is held until standin->release(), so the first engine's pass is still
  // running when the second start replaces it.
  standin->play(1, standin->held_pass(0));

  ASSERT_EQ(start(), commands::Answer(nullptr));
  EXPECT_EQ(read_file(data_dir() / "rclone.conf"),
            "[qvx_cloud]\ntype = webdav\nurl = https://127.0.0.1:8443/dav\nvendor = other\nuser = alice\n"
            "pass = OBSCURED\n");
  const std::weak_ptr<RcloneManager> first = engine_in_slot();
  while (standin->calls() < 1) std::this_thread::sleep_for(5ms);
  // The local side is given as /proc/self/fd/3, and call1's descriptor3 record shows that
  // descriptor pointing at the sync folder.
  EXPECT_THAT(standin->args(1),
              ::testing::ElementsAre("--config", (data_dir() / "rclone.conf").string(), "bisync",
                                     "/proc/self/fd/3", "qvx_cloud:QVX-CLOUD-TEST", "-v",
                                     "--conflict-resolve=none", "--webdav-vendor=rclone", "--create-empty-src-dirs",
                                     "--force", "--color=NEVER", "--use-json-log", "--partial-suffix=.qvx-partial",
                                     "--exclude=?*.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].qvx-partial",
                                     "--exclude=/.qvxcloud.ico", "--exclude=/desktop.ini", "--exclude=/.hidden",
                                     "--recover", "--max-lock=2m", "--workdir=" + (data_dir() / "bisync").string(),
                                     "--ignore-times"));
  // rclone reaches the folder through the handle the pass checked, not by its path.
  EXPECT_EQ(read_file(standin->dir / "call1" / "descriptor3"), (home / "QVX Velmora Cloud").string() + "\n");

  ASSERT_EQ(start(), commands::Answer(nullptr));
  auto second = engine_in_slot();
  // The slot now holds a different engine, while `first` stays alive only as long as its loop
  // holds it.
  ASSERT_NE(second, first.lock());
  // The commands reach the new engine only; it waits for the old pass to end.
  EXPECT_EQ(command("get_sync_status")->dump(), default_state);
  EXPECT_EQ(command("pause_sync"), commands::Answer(nullptr));
  EXPECT_TRUE(second->is_paused());
  EXPECT_FALSE(first.lock()->is_paused());
  EXPECT_EQ(command("resume_sync"), commands::Answer(nullptr));
  EXPECT_FALSE(second->is_paused());
  // After 100ms there is still just one call, so the new engine has not begun a pass while the old
  // one is held.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(standin->calls(), 1);

  standin->release();
  // The old loop publishes its pass, ends and lets its engine go; the new one starts without a resync.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop waits both for the old engine to be released and for the new engine's first call,
  // bounded by the 60s deadline.
  while ((!first.expired() || standin->calls() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(first.expired());
  ASSERT_GE(standin->calls(), 2);
  // Identical arguments mean the new engine's first pass adds nothing extra, such as a resync.
  EXPECT_EQ(standin->args(2), standin->args(1));
  // One answer for both fields: the next pass may begin between two calls.
  auto status = command("get_sync_status");
  while (status->at("status") != "synced" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    status = command("get_sync_status");
  }
  EXPECT_EQ(status->at("last_message"), "Synced");

  // The test's own strong reference is dropped, so stopping leaves no engine kept alive here.
  second.reset();
  stop_all();
  // No two rclone calls ran at the same time, even across the replacement.
  EXPECT_FALSE(standin->overlapped());
  std::lock_guard lock(mutex);
  // Every event carries the same name. The first comes from the old engine's held pass starting to
  // sync, and the second from that pass finishing.
  ASSERT_GE(events.size(), 4u);
  for (const auto& [name, payload] : events) EXPECT_EQ(name, "sync-status-changed");
  EXPECT_EQ(events[0].second["status"], "syncing");
  EXPECT_EQ(events[0].second["last_message"], "Syncing...");
  EXPECT_EQ(events[1].second["status"], "synced");  // the old engine's held pass
}

}  // namespace
}  // namespace qvx::rclone_manager
