// The loop of bisync passes, driven by the scripted stand-in for rclone.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "engine_support.hpp"

namespace qvx::rclone_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using qvx::testing::ScriptedPass;
using States = std::vector<SyncState>;

// Trace entries read "status|message". These are the ones the loop publishes; the later `sleep N`
// entries record the pauses it takes.
const std::string syncing = "syncing|Syncing...";
const std::string synced = "synced|Synced";
const std::string setting_up = "connecting|Setting up your folder\u2026";
const std::string sync_error = "error|Sync error \u2014 retrying";
const std::string offline = "offline|Offline \u2014 will retry";
using qvx::testing::rclone_record;
using qvx::testing::rclone_shown;
// What rclone says when it has no listings of an earlier pass (the first sync).
const std::string resync_request_msg =
    "Bisync critical error: cannot find prior Path1 or Path2 listings, likely due to critical error on prior run";
const std::string resync_request = rclone_record("error", resync_request_msg);
const std::string resync_request_shown = rclone_shown("error", resync_request_msg);
// The listing named is in the engine's working folder, WORKDIR in these lines.
const std::string empty_prior_warning_msg = "Empty prior Path1 listing. Cannot sync to an empty directory: WORKDIR/s.path1.lst";
// A warning line and an error line that both name the empty listing of the previous pass.
const std::string empty_prior_error_msg = "Bisync critical error: empty prior Path1 listing: WORKDIR/s.path1.lst";
// What it says after any other critical error: a failed transfer, a server gone mid-pass.
const std::vector<std::string> critical_error_msgs = {
    "Bisync critical error: unchunked simple update failed: 507 Insufficient Storage",
    "Bisync aborted. Must run --resync to recover."};
// Two records of a critical error that is not about missing or empty listings.
const std::vector<std::string> critical_error = {rclone_record("error", critical_error_msgs[0]),
                                                 rclone_record("error", critical_error_msgs[1])};
const std::vector<std::string> critical_error_shown = {rclone_shown("error", critical_error_msgs[0]),
                                                       rclone_shown("error", critical_error_msgs[1])};

// Counts the states that end a pass, leaving out "syncing" and "paused". For example, syncing,
// synced, paused, syncing, error gives 2.
std::size_t outcomes(const States& states) {
  return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [](const SyncState& state) {
    return state.status != SyncStatus::syncing && state.status != SyncStatus::paused;
  }));
}

// A pause of N seconds is expected as N entries of "sleep 1000", one per one-second tick.
void add_sleeps(std::vector<std::string>& entries, int count, int milliseconds = 1000) {
  for (int k = 0; k < count; ++k) entries.push_back("sleep " + std::to_string(milliseconds));
}

class EngineLoop : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    qvx::testing::use_utc();
    standin.emplace(root);
    // The local folder is not created here; the tests show the engine making it.
    local = root / "sync";
  }

  // The remote name appears in rclone's arguments as `qvx_cloud:QVX-CLOUD-TEST`.
  std::shared_ptr<RcloneManager> make_engine(Timings timings) {
    return RcloneManager::create(local, "QVX-CLOUD-TEST", std::move(timings));
  }

  // Runs the loop on its own thread until it ends; `on_change` decides when to stop it.
  void run(const std::shared_ptr<RcloneManager>& engine, RcloneManager::OnChange on_change) {
    // `begin` comes before the loop thread starts; a stop issued between the two still holds (see
    // the last test).
    engine->begin();
    std::thread loop = RcloneManager::spawn_loop(engine, std::move(on_change));
    finish(loop, *engine);
  }

  // Joins the loop on a helper thread with a 60 s limit. On timeout it stops the engine and still
  // waits for the join, so the loop thread is never left joinable when the test ends.
  static void finish(std::thread& loop, RcloneManager& engine) {
    auto joined = std::async(std::launch::async, [&loop] { loop.join(); });
    if (joined.wait_for(60s) == std::future_status::timeout) {
      ADD_FAILURE() << "the loop did not end";
      engine.stop();
    }
    joined.wait();
  }

  // A callback that stops the engine once it has published `count` pass outcomes.
  RcloneManager::OnChange stop_after(RcloneManager& engine, std::size_t count) {
    // Counts outcomes over every state recorded so far, including the one just published. So the
    // stop comes from inside the callback of the `count`-th outcome.
    return trace.on_change([&engine, count, this](const SyncState&) {
      if (outcomes(trace.states()) >= count) engine.stop();
    });
  }

  std::optional<qvx::testing::Standin> standin;
  qvx::testing::Trace trace;
  std::filesystem::path local;
};

// One pass and how it ends: the status, the activity log and the activity list.
enum class Setup { standin, no_rclone, folder_blocked };
// `log` is every expected message of the activity log, and `activity` the expected
// `recent_activity`. `setup` chooses whether rclone is found and whether the local folder can be
// made.
struct PassCase {
  std::string name;
  ScriptedPass pass{};
  std::string outcome;
  std::vector<std::string> log{};
  std::vector<std::string> activity{};
  Setup setup = Setup::standin;
};

class OnePass : public EngineLoop, public ::testing::WithParamInterface<PassCase> {};

TEST_P(OnePass, PublishesItsOutcome) {
  PassCase c = GetParam();
  const auto in_workdir = [this](std::string line) {
    // 7 is the length of "WORKDIR", which is replaced by the engine's working folder,
    // `data_dir()/bisync`.
    if (const auto at = line.find("WORKDIR"); at != std::string::npos) line.replace(at, 7, (data_dir() / "bisync").string());
    return line;
  };
  std::ranges::transform(c.pass.err, c.pass.err.begin(), in_workdir);
  std::ranges::transform(c.log, c.log.begin(), in_workdir);
  standin->play(1, c.pass);
  if (c.setup == Setup::no_rclone) {
    std::filesystem::create_directories(root / "empty");
    ::setenv("PATH", (root / "empty").c_str(), 1);
  }
  if (c.setup == Setup::folder_blocked) {
    qvx::testing::write_file(root / "file", "");
    // A path beneath a regular file, so creating the local folder fails with "Not a directory".
    local = root / "file" / "sync";
  }
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 1));

  // The stop in the first outcome's callback ends the loop before any pause is traced, so only
  // these two entries appear.
  EXPECT_THAT(trace.entries(), ElementsAre(syncing, c.outcome));
  EXPECT_THAT(qvx::testing::log_messages(), ElementsAreArray(c.log));
  EXPECT_THAT(engine->state().recent_activity, ElementsAreArray(c.activity));
  // Only a success stamps `last_sync_at`.
  EXPECT_EQ(engine->state().last_sync_at.has_value(), c.outcome == synced);
  // When the folder or the program fails first, rclone is never started.
  if (c.setup == Setup::standin) {
    EXPECT_EQ(standin->calls(), 1);
  } else {
    EXPECT_EQ(standin->calls(), 0);
  }
}

const std::string failed = "bisync pass failed: ";

// Outcomes of single passes. An exit of 0 is a success even with a resync request on stderr. A
// failure's detail is the last five stderr lines joined by " | ". "connect", "network" and "timed
// out" mean offline, but "i/o timeout" does not. A listing request or an empty prior listing with
// exit 7 starts resync attempt 1/3. Lines that are not UTF-8 are left out of both the log and the
// detail.
INSTANTIATE_TEST_SUITE_P(
    Passes, OnePass,
    ::testing::Values(
        PassCase{"SuccessSummarisesStandardOutput",
                 {.out = {"a.txt: Copied (new)", "Bisync successful", "b.txt: Copied (replaced existing)"}},
                 synced,
                 {"a.txt: Copied (new)", "Bisync successful", "b.txt: Copied (replaced existing)"},
                 {"Added: a.txt", "Updated: b.txt"}},
        PassCase{"SuccessSummarisesRcloneLogLinesOnStandardError",
                 {.err = {rclone_record("info", "Copied (new)", "new_local.txt"),
                          rclone_record("info", "Deleted", "old.txt"), rclone_record("info", "Bisync successful"),
                          // A server's answer quoted in an error: no activity of its lines.
                          rclone_record("error", "Failed to copy: 403 Forbidden: \n2026/12/13 18:27:10 INFO  : "
                                                 "thesis.odt: Copied (new)",
                                        "thesis.odt")}},
                 synced,
                 {"[stderr] 2026/12/13 18:27:10 INFO  : new_local.txt: Copied (new)",
                  "[stderr] 2026/12/13 18:27:10 INFO  : old.txt: Deleted",
                  "[stderr] 2026/12/13 18:27:10 INFO  : Bisync successful",
                  "[stderr] 2026/12/13 18:27:10 ERROR : thesis.odt: Failed to copy: 403 Forbidden: ",
                  "[stderr] 2026/12/13 18:27:10 INFO  : thesis.odt: Copied (new)"},
                 {"Added: new_local.txt", "Removed: old.txt"}},
        PassCase{"ExitZeroWithAResyncRequestIsASuccess",
                 {.err = {resync_request}},
                 synced,
                 {"[stderr] " + resync_request_shown}},
        PassCase{"ExitOneWithoutDetail",
                 {.exit_code = 1},
                 sync_error,
                 {failed + "sync engine exited with exit code: 1: no error detail captured"}},
        PassCase{"SevenErrorLinesKeepTheLastFive",
                 {.err = {"e1", "e2", "e3", "e4", "e5", "e6", "e7"}, .exit_code = 2},
                 sync_error,
                 {"[stderr] e1", "[stderr] e2", "[stderr] e3", "[stderr] e4", "[stderr] e5", "[stderr] e6",
                  "[stderr] e7", failed + "sync engine exited with exit code: 2: e3 | e4 | e5 | e6 | e7"}},
        PassCase{"ConnectMeansOffline",
                 {.err = {"ERROR : couldn't connect to 127.0.0.1:9: connection refused"}, .exit_code = 1},
                 offline,
                 {"[stderr] ERROR : couldn't connect to 127.0.0.1:9: connection refused",
                  failed + "sync engine exited with exit code: 1: ERROR : couldn't connect to 127.0.0.1:9: "
                           "connection refused"}},
        PassCase{"NetworkMeansOffline",
                 {.err = {"dial tcp: network is unreachable"}, .exit_code = 1},
                 offline,
                 {"[stderr] dial tcp: network is unreachable",
                  failed + "sync engine exited with exit code: 1: dial tcp: network is unreachable"}},
        PassCase{"TimedOutMeansOffline",
                 {.err = {"request timed out"}, .exit_code = 1},
                 offline,
                 {"[stderr] request timed out", failed + "sync engine exited with exit code: 1: request timed out"}},
        PassCase{"ATimeoutIsNotTimedOut",
                 {.err = {"read tcp 127.0.0.1:1: i/o timeout"}, .exit_code = 1},
                 sync_error,
                 {"[stderr] read tcp 127.0.0.1:1: i/o timeout",
                  failed + "sync engine exited with exit code: 1: read tcp 127.0.0.1:1: i/o timeout"}},
        PassCase{"MissingListingsAreRetriedAsAResync",
                 {.err = {resync_request}, .exit_code = 7},
                 setting_up,
                 {"[stderr] " + resync_request_shown,
                  "bisync needs --resync (attempt 1/3) \u2014 retrying after a short pause"}},
        // As rclone reports a listing of the last pass that holds nothing (both sides were empty).
        PassCase{"AnEmptyPriorListingIsRetried",
                 {.err = {rclone_record("error", empty_prior_warning_msg), rclone_record("error", empty_prior_error_msg)},
                  .exit_code = 7},
                 setting_up,
                 {"[stderr] " + rclone_shown("error", empty_prior_warning_msg),
                  "[stderr] " + rclone_shown("error", empty_prior_error_msg),
                  "bisync needs --resync (attempt 1/3) \u2014 retrying after a short pause"}},
        // Every other critical error also asks for a resync, which would bring
        // back what was deleted meanwhile: it is an ordinary failure.
        PassCase{"AnyOtherCriticalErrorIsAnOrdinaryFailure",
                 {.err = critical_error, .exit_code = 7},
                 sync_error,
                 {"[stderr] " + critical_error_shown[0], "[stderr] " + critical_error_shown[1],
                  failed + "sync engine exited with exit code: 7: " + critical_error_shown[0] + " | " +
                      critical_error_shown[1]}},
        PassCase{"LinesThatAreNotUtf8AreSkipped",
                 {.err = {"\xff\xfe connect"}, .exit_code = 1},
                 sync_error,
                 {failed + "sync engine exited with exit code: 1: no error detail captured"}},
        PassCase{"RcloneFoundNowhere",
                 {},
                 sync_error,
                 {failed + "couldn't start sync engine: program not found"},
                 {},
                 Setup::no_rclone},
        PassCase{"LocalFolderCannotBeCreated",
                 {},
                 sync_error,
                 {failed + "Not a directory (os error 20)"},
                 {},
                 Setup::folder_blocked}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return info.param.name; });

TEST_F(EngineLoop, OnlyThePassRcloneAsksForResyncs) {
  standin->play(2, ScriptedPass{.err = {resync_request}, .exit_code = 2});
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 4));
  ASSERT_THAT(trace.entries(), ::testing::Contains(setting_up));
  ASSERT_EQ(standin->calls(), 4);

  // Path1 is handed to rclone as its descriptor 3, not by the folder's name. The exclude patterns
  // match rclone's partial files and three files at the folder's top only.
  const std::vector<std::string> common = {"--config", config::rclone_config_path().string(), "bisync", "/proc/self/fd/3",
                                           "qvx_cloud:QVX-CLOUD-TEST", "-v", "--conflict-resolve=none",
                                           "--webdav-vendor=rclone", "--create-empty-src-dirs", "--force", "--color=NEVER", "--use-json-log",
                                           "--partial-suffix=.qvx-partial",
                                           // a temporary file of rclone's, in the exact form rclone gives it
                                           "--exclude=?*.[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f].qvx-partial",
                                           // the dressing at the top of the folder, and only there
                                           "--exclude=/.qvxcloud.ico", "--exclude=/desktop.ini", "--exclude=/.hidden",
                                           "--recover", "--max-lock=2m",
                                           "--workdir=" + (data_dir() / "bisync").string()};
  // A normal pass adds `--ignore-times`. A resync ends with `--resync-mode=newer --resync` and has
  // no `--ignore-times`.
  std::vector<std::string> normal = common;
  normal.emplace_back("--ignore-times");
  std::vector<std::string> resync = common;
  resync.insert(resync.end(), {"--resync-mode=newer", "--resync"});
  const std::pair<const char*, std::vector<std::string>> passes[] = {
      {"the first pass", normal},
      {"a normal pass, which rclone answers with a request for a resync", normal},
      {"the resync it asked for", resync},
      {"the pass after a successful resync", normal},
  };
  for (int call = 1; call <= 4; ++call) {
    EXPECT_EQ(standin->args(call), passes[call - 1].second) << passes[call - 1].first;
  }
  // A resync may leave the server with times of its own: the next pass follows at once.
  std::vector<std::string> expected = {syncing, synced};
  // The first success rests 15 one-second ticks and the resync request 5. The successful resync is
  // followed by a pass with no pause, and that pass's success is the fourth outcome, which stops
  // the loop.
  add_sleeps(expected, 15);
  expected.insert(expected.end(), {syncing, setting_up});
  add_sleeps(expected, 5);
  expected.insert(expected.end(), {syncing, synced, syncing, synced});
  EXPECT_THAT(trace.entries(), ElementsAreArray(expected));
  // The engine created the local folder itself.
  EXPECT_TRUE(std::filesystem::is_directory(local));
}

TEST_F(EngineLoop, FourResyncFailuresGiveThreeRetriesThenAnOrdinaryFailure) {
  // Every pass answers with a resync request and exit 2.
  standin->play_default({.err = {resync_request}, .exit_code = 2});
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 5));

  std::vector<std::string> expected;
  // Attempts 1/3 to 3/3 each rest 5 s. The fourth request in a row is an ordinary failure with a
  // 30 s pause, and the count then starts over at 1/3.
  for (int retry = 0; retry < 3; ++retry) {
    expected.insert(expected.end(), {syncing, setting_up});
    add_sleeps(expected, 5);
  }
  expected.insert(expected.end(), {syncing, sync_error});
  add_sleeps(expected, 30);
  expected.insert(expected.end(), {syncing, setting_up});
  EXPECT_THAT(trace.entries(), ElementsAreArray(expected));

  const std::string retrying = "bisync needs --resync (attempt ";
  const std::string request = "[stderr] " + resync_request_shown;
  EXPECT_THAT(qvx::testing::log_messages(),
              ElementsAre(request, retrying + "1/3) \u2014 retrying after a short pause", request,
                          retrying + "2/3) \u2014 retrying after a short pause", request,
                          retrying + "3/3) \u2014 retrying after a short pause", request,
                          "bisync pass failed: Must run --resync to recover (empty prior listing)", request,
                          retrying + "1/3) \u2014 retrying after a short pause"));
  ASSERT_EQ(standin->calls(), 5);
  // Only the first call is a normal pass. Calls 2 to 5 all end in `--resync`, including the one
  // after the ordinary failure.
  EXPECT_THAT(standin->args(1), ::testing::Not(::testing::Contains("--resync")));
  for (int call = 2; call <= 5; ++call) EXPECT_EQ(standin->args(call).back(), "--resync") << call;
}

TEST_F(EngineLoop, FailuresBackOffUpToTwoMinutesAndASuccessResetsThePause) {
  // Passes 1 to 9 fail with the critical error; passes 10 and 11 succeed.
  standin->play_default({.err = critical_error, .exit_code = 7});
  standin->play(10, ScriptedPass{});
  standin->play(11, ScriptedPass{});
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 11));

  std::vector<std::string> expected;
  // The pause grows by 15 s from 30 s and stops at 120 s: 30 + 15 × 6 = 120 after the seventh
  // failure. A success brings it back to the normal 15 s.
  for (int seconds : {30, 45, 60, 75, 90, 105, 120, 120, 120}) {
    expected.insert(expected.end(), {syncing, sync_error});
    add_sleeps(expected, seconds);
  }
  expected.insert(expected.end(), {syncing, synced});
  add_sleeps(expected, 15);
  expected.insert(expected.end(), {syncing, synced});
  EXPECT_THAT(trace.entries(), ElementsAreArray(expected));

  // Critical errors never lead to a resync: only listings that are gone do.
  ASSERT_EQ(standin->calls(), 11);
  for (int call = 1; call <= 11; ++call) {
    EXPECT_THAT(standin->args(call), ::testing::Not(::testing::Contains("--resync"))) << call;
  }
}

// A server that ignores the time sent with an upload shows its own time in the
// next pass; that pass runs at once, and only once, so the loop still rests.
TEST_F(EngineLoop, APassThatCopiedIsFollowedAtOnceByOneMore) {
  // Every pass reports a copy except pass 4, which reports only a deletion.
  standin->play_default({.out = {"a.txt: Copied (replaced existing)"}});
  standin->play(4, ScriptedPass{.out = {"b.txt: Deleted"}});
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 5));

  // Pass 1 copied, so pass 2 runs at once. Pass 2 copied too, yet rests 15 s because it was itself
  // the immediate follow-up. Pass 3 repeats that pattern with pass 4, and pass 5 is the stop.
  std::vector<std::string> expected = {syncing, synced, syncing, synced};
  add_sleeps(expected, 15);
  expected.insert(expected.end(), {syncing, synced, syncing, synced});
  add_sleeps(expected, 15);
  expected.insert(expected.end(), {syncing, synced});
  EXPECT_THAT(trace.entries(), ElementsAreArray(expected));
}

TEST_F(EngineLoop, TheActivityListKeepsTheNewestTwentyFive) {
  ScriptedPass thirty;
  for (int k = 0; k < 30; ++k) thirty.out.push_back("f" + std::to_string(k) + ": Copied (new)");
  standin->play(1, thirty);
  standin->play(2, ScriptedPass{.err = {rclone_record("info", "Deleted", "n0"), rclone_record("info", "Deleted", "n1"),
                                         rclone_record("info", "Deleted", "n2")}});
  standin->play(3, ScriptedPass{.out = {"Bisync successful"}});
  auto engine = make_engine(trace.timings());
  run(engine, stop_after(*engine, 3));

  std::vector<std::string> first;
  // Of the 30 additions of pass 1, the list keeps f0 to f24.
  for (int k = 0; k < 25; ++k) first.push_back("Added: f" + std::to_string(k));
  // The three removals of pass 2 go to the front, and the list stays at 25, so f22 to f24 drop off
  // the end.
  std::vector<std::string> second = {"Removed: n0", "Removed: n1", "Removed: n2"};
  second.insert(second.end(), first.begin(), first.begin() + 22);

  const auto states = trace.states();
  // Three passes, each one a syncing state and a synced state.
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[1].recent_activity, first);
  // A new status keeps the list and the time of the last success.
  EXPECT_EQ(states[2].status, SyncStatus::syncing);
  EXPECT_EQ(states[2].recent_activity, first);
  EXPECT_EQ(states[2].last_sync_at, states[1].last_sync_at);
  EXPECT_EQ(states[3].recent_activity, second);
  // A success without activity keeps the list and stamps a new time.
  EXPECT_EQ(states[5].recent_activity, second);
  ASSERT_TRUE(states[5].last_sync_at && states[3].last_sync_at);
  EXPECT_GE(*states[5].last_sync_at, *states[3].last_sync_at);
  // `last_sync_at` is wall-clock time, not the trace's, so it is checked against `now()`.
  EXPECT_GE(*states[1].last_sync_at, std::chrono::system_clock::now() - 60s);
}

TEST_F(EngineLoop, APauseBetweenPassesIsReportedAtTheNextTickAndRepeatsUntilResumed) {
  std::shared_ptr<RcloneManager> engine;
  Timings timings = trace.timings();
  int sleeps = 0;
  // Records each nominal sleep and pauses the engine during the third one. `engine` is assigned
  // before the loop starts, so the reference is filled by the time this runs.
  timings.sleep = [&](std::chrono::milliseconds nominal) {
    trace.add("sleep " + std::to_string(nominal.count()));
    if (++sleeps == 3) engine->set_paused(true);
  };
  engine = make_engine(timings);
  int paused_reports = 0;
  run(engine, trace.on_change([&](const SyncState& state) {
    // The third paused report resumes. Paused reports do not count as outcomes, so the stop waits
    // for the second synced.
    if (state.status == SyncStatus::paused && ++paused_reports == 3) engine->set_paused(false);
    if (outcomes(trace.states()) == 2) engine->stop();
  }));

  // The pause shows at the next one-second tick after the third sleep, not after the full 15 s
  // rest. While paused, each report is followed by a 2000 ms wait, and the resume leads to pass 2
  // with no further rest.
  std::vector<std::string> expected = {syncing, synced};
  add_sleeps(expected, 3);
  for (int k = 0; k < 3; ++k) {
    expected.push_back("paused|Sync paused");
    add_sleeps(expected, 1, 2000);
  }
  expected.insert(expected.end(), {syncing, synced});
  EXPECT_THAT(trace.entries(), ElementsAreArray(expected));
  EXPECT_EQ(standin->calls(), 2);
}

TEST_F(EngineLoop, PauseAndResumeCommandsSteerARunningLoop) {
  commands::AppState state;
  App app;
  commands::Context context{app, state};
  const auto command = [&](const char* name) {
    return commands::run(*commands::find_command(name), context, nlohmann::json::object());
  };
  // The engine is stored in the shared state that the commands read, before its loop starts.
  auto engine = make_engine(trace.timings(200us));
  *state.sync_manager.lock() = engine;
  engine->begin();
  std::thread loop = RcloneManager::spawn_loop(engine, trace.on_change());

  ASSERT_TRUE(trace.wait_for([](const States& states) { return outcomes(states) >= 1; }));
  EXPECT_EQ(command("pause_sync"), nlohmann::ordered_json(nullptr));
  // A second pause is accepted and answers null, just as the first did.
  EXPECT_EQ(command("pause_sync"), nlohmann::ordered_json(nullptr));
  EXPECT_TRUE(engine->is_paused());
  const auto paused_count = [](const States& states) {
    return std::count_if(states.begin(), states.end(), [](const SyncState& s) { return s.status == SyncStatus::paused; });
  };
  ASSERT_TRUE(trace.wait_for([&](const States& states) { return paused_count(states) >= 1; }));
  // The call count is taken at the first paused report. By the fourth report it has not grown, so
  // no pass ran while paused.
  const int calls = standin->calls();
  ASSERT_TRUE(trace.wait_for([&](const States& states) { return paused_count(states) >= 4; }));
  EXPECT_EQ(standin->calls(), calls);
  const auto status = command("get_sync_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "paused");
  EXPECT_EQ((*status)["last_message"], "Sync paused");

  EXPECT_EQ(command("resume_sync"), nlohmann::ordered_json(nullptr));
  EXPECT_FALSE(engine->is_paused());
  const auto resumed = trace.states().size();
  // Waits for a synced state at least two states after the resume, which means a pass ran after
  // it.
  ASSERT_TRUE(trace.wait_for([&](const States& states) {
    return states.size() > resumed + 1 && states.back().status == SyncStatus::synced;
  }));
  EXPECT_GT(standin->calls(), calls);

  // While paused, each report follows one paused wait; the resume leads straight to a pass.
  const auto entries = trace.entries();
  const auto first_paused = std::find(entries.begin(), entries.end(), "paused|Sync paused") - entries.begin();
  const auto next_pass = std::find(entries.begin() + first_paused, entries.end(), syncing) - entries.begin();
  ASSERT_LT(next_pass, std::ssize(entries));
  ASSERT_EQ((next_pass - first_paused) % 2, 0);
  // Every report from the first paused one up to the next pass is followed by exactly one paused
  // wait.
  for (auto k = first_paused; k < next_pass; k += 2) {
    EXPECT_EQ(entries[k], "paused|Sync paused");
    EXPECT_EQ(entries[k + 1], "sleep 2000");
  }

  // The engine is taken out of the shared state before it is stopped. `get_sync_status` then falls
  // back to the offline "Not connected" answer with no time and no activity.
  std::shared_ptr<RcloneManager> taken = std::exchange(*state.sync_manager.lock(), nullptr);
  taken->stop();
  finish(loop, *engine);
  EXPECT_EQ(command("get_sync_status")->dump(),
            R"({"status":"offline","last_message":"Not connected","last_sync_at":null,"recent_activity":[]})");
}

TEST_F(EngineLoop, AStopDuringAPassLetsItFinishAndPublishThenEnds) {
  standin->play(1, standin->held_pass(0));
  auto engine = make_engine(trace.timings());
  engine->begin();
  std::thread loop = RcloneManager::spawn_loop(engine, trace.on_change());
  while (standin->calls() < 1) std::this_thread::sleep_for(5ms);
  engine->stop();
  standin->release();
  finish(loop, *engine);

  // The held pass still publishes its success, and no pass follows it.
  EXPECT_THAT(trace.entries(), ElementsAre(syncing, synced));
  EXPECT_EQ(standin->calls(), 1);
  EXPECT_EQ(engine->state().status, SyncStatus::synced);
}

TEST_F(EngineLoop, AStopBeforeTheLoopBeginsHolds) {
  auto engine = make_engine(trace.timings());
  engine->begin();
  engine->stop();
  std::thread loop = RcloneManager::spawn_loop(engine, trace.on_change());
  finish(loop, *engine);
  // A stop between `begin` and the loop's start means no state is published, rclone is never
  // called, and the state stays default.
  EXPECT_TRUE(trace.entries().empty());
  EXPECT_EQ(standin->calls(), 0);
  EXPECT_EQ(engine->state(), SyncState{});
}

}  // namespace
}  // namespace qvx::rclone_manager
