// The folder that is checked is the folder that syncs: each pass looks at the
// sync folder again before rclone runs, and start_sync refuses what no pass
// could use safely.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bind_mount.hpp"
#include "loop_disk.hpp"
#include "core/commands.hpp"
#include "engine_support.hpp"

namespace qvx::rclone_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qvx::testing::read_file;
using qvx::testing::write_file;
using States = std::vector<SyncState>;

const std::string syncing = "syncing|Syncing...";
const std::string synced = "synced|Synced";
const std::string sync_error = "error|Sync error \u2014 retrying";
const std::string refused = "The sync folder cannot be used: ";
const std::string is_home = refused + "the home folder itself cannot be the sync folder";
const std::string in_data = refused + "the sync folder cannot be in the client's data folder";
const std::string dot_part = refused + "the path holds a \".\" or \"..\" part";

std::size_t outcomes(const States& states) {
  return static_cast<std::size_t>(std::count_if(states.begin(), states.end(), [](const SyncState& state) {
    return state.status != SyncStatus::syncing && state.status != SyncStatus::paused;
  }));
}

// What the loop published, without its waits.
std::vector<std::string> published(qvx::testing::Trace& trace) {
  std::vector<std::string> entries;
  for (auto& entry : trace.entries()) {
    if (!entry.starts_with("sleep ")) entries.push_back(std::move(entry));
  }
  return entries;
}

// Runs the engine's loop until it has published `count` pass outcomes in all;
// `after_first` runs on the loop's thread once the first has been published.
void run_loop(qvx::testing::Trace& trace, const std::shared_ptr<RcloneManager>& engine, std::size_t count,
              const std::function<void()>& after_first) {
  RcloneManager& running = *engine;
  const std::size_t before = outcomes(trace.states());
  engine->begin();
  std::thread loop = RcloneManager::spawn_loop(engine, trace.on_change([&](const SyncState& state) {
    if (state.status == SyncStatus::syncing) return;
    const auto n = outcomes(trace.states()) - before;
    if (n == 1) after_first();
    if (n >= count) running.stop();
  }));
  auto joined = std::async(std::launch::async, [&loop] { loop.join(); });
  if (joined.wait_for(60s) == std::future_status::timeout) {
    ADD_FAILURE() << "the loop did not end";
    running.stop();
  }
  joined.wait();
}

// What takes the sync folder's place once the engine has synced it.
enum class Swap {
  link_to_home,
  link_to_data,
  link_to_another_folder,
  new_empty_folder,
  removed_and_made_again,  // the freed inode number often comes back
  nothing,
  bind_mount_of_home
};
enum class Expect { home, data, replaced, missing };

struct SwapCase {
  std::string name;
  Swap swap;
  Expect error;
};

class FolderSwapped : public qvx::testing::TempHome, public ::testing::WithParamInterface<SwapCase> {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    standin.emplace(root);
    local = root / "sync";
    fs::create_directories(local);
    write_file(local / "mine.txt", "the user's file");
    fs::create_directories(home / ".ssh");
    write_file(home / ".ssh" / "id_ed25519", "a private key");
    fs::create_directories(root / "another");
    write_file(root / "another" / "theirs.txt", "someone else's file");
  }

  void TearDown() override {
    mount.reset();  // before the test's folders go, so that nothing is removed through it
    TempHome::TearDown();
  }

  // Puts something else at the sync folder's path; the folder itself goes to
  // "moved", or is removed and made again.
  void swap(Swap how) {
    if (how == Swap::removed_and_made_again) {
      fs::remove_all(local);
      fs::create_directory(local);
      return;
    }
    fs::rename(local, root / "moved");
    switch (how) {
      case Swap::link_to_home: fs::create_directory_symlink(home, local); break;
      case Swap::link_to_data: fs::create_directory_symlink(data_dir(), local); break;
      case Swap::link_to_another_folder: fs::create_directory_symlink(root / "another", local); break;
      case Swap::new_empty_folder: fs::create_directory(local); break;
      case Swap::removed_and_made_again: break;
      case Swap::nothing: break;
      case Swap::bind_mount_of_home:
        fs::create_directory(local);
        mount.emplace(home, local);
        break;
    }
  }

  std::string expected_error(Expect error) const {
    switch (error) {
      case Expect::home: return is_home;
      case Expect::data: return in_data;
      case Expect::replaced:
        return "The sync folder is no longer the folder that was set up for syncing: " + local.string();
      case Expect::missing: return "The sync folder is missing: " + local.string();
    }
    return {};
  }

  void run(const std::shared_ptr<RcloneManager>& engine, std::size_t count, const std::function<void()>& after_first) {
    run_loop(trace, engine, count, after_first);
  }

  std::optional<qvx::testing::Standin> standin;
  std::optional<qvx::testing::BindMount> mount;
  qvx::testing::Trace trace;
  fs::path local;
};

// Before, the folder was checked once, by start_sync: a folder renamed away and
// replaced (by a link to the home folder, say) was what every later pass
// synced, uploading the home folder and deleting on the server what it lacked.
TEST_P(FolderSwapped, TheNextPassStartsNoRcloneAndDeletesNothing) {
  const SwapCase& c = GetParam();
  if (c.swap == Swap::bind_mount_of_home) {
    fs::create_directories(root / "probe");
    if (qvx::testing::BindMount probe(root / "probe", root / "probe"); !probe) GTEST_SKIP() << probe.refused;
  }
  auto engine = RcloneManager::create(local, "QVX-CLOUD-TEST", trace.timings());
  run(engine, 3, [&] { swap(c.swap); });
  mount.reset();

  const std::string error = expected_error(c.error);
  EXPECT_THAT(published(trace), ::testing::ElementsAre(syncing, synced, syncing, sync_error, syncing, sync_error));
  EXPECT_EQ(standin->calls(), 1) << "rclone ran on the folder in the sync folder's place";
  const auto failures = qvx::testing::log_messages();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "bisync pass failed: " + error), 2) << error;
  EXPECT_EQ(engine->state().last_message, "Sync error \u2014 retrying");
  // Nothing is deleted or recreated on this side (the stand-in never ran, so
  // the server was never reached).
  if (c.swap != Swap::removed_and_made_again) {
    EXPECT_EQ(read_file(root / "moved" / "mine.txt"), "the user's file");
  }
  EXPECT_EQ(read_file(home / ".ssh" / "id_ed25519"), "a private key");
  EXPECT_EQ(read_file(root / "another" / "theirs.txt"), "someone else's file");
  if (c.swap == Swap::nothing) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(local))) << "the missing folder was recreated";
  }
}

// start_sync hands the new engine the folder it checked: a folder replaced
// between that check and the first pass is not synced either.
TEST_P(FolderSwapped, AFolderReplacedBeforeTheFirstPassIsNotSynced) {
  const SwapCase& c = GetParam();
  if (c.swap == Swap::bind_mount_of_home) {
    fs::create_directories(root / "probe");
    if (qvx::testing::BindMount probe(root / "probe", root / "probe"); !probe) GTEST_SKIP() << probe.refused;
  }
  const auto checked = folder::identify(local);
  ASSERT_TRUE(checked) << checked.error();
  auto engine = RcloneManager::create(local, "QVX-CLOUD-TEST", trace.timings(), *checked);
  swap(c.swap);
  run(engine, 2, [] {});
  mount.reset();

  EXPECT_THAT(published(trace), ::testing::ElementsAre(syncing, sync_error, syncing, sync_error));
  EXPECT_EQ(standin->calls(), 0);
  const auto failures = qvx::testing::log_messages();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), "bisync pass failed: " + expected_error(c.error)), 2);
  if (c.swap != Swap::removed_and_made_again) {
    EXPECT_EQ(read_file(root / "moved" / "mine.txt"), "the user's file");
  }
  EXPECT_EQ(read_file(home / ".ssh" / "id_ed25519"), "a private key");
  if (c.swap == Swap::nothing) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(local))) << "the missing folder was recreated";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, FolderSwapped,
    ::testing::Values(SwapCase{"ALinkToTheHomeFolder", Swap::link_to_home, Expect::home},
                      SwapCase{"ALinkToTheDataFolder", Swap::link_to_data, Expect::data},
                      SwapCase{"ALinkToAnotherFolder", Swap::link_to_another_folder, Expect::replaced},
                      SwapCase{"AnEmptyNewFolder", Swap::new_empty_folder, Expect::replaced},
                      SwapCase{"TheFolderRemovedAndMadeAgain", Swap::removed_and_made_again, Expect::replaced},
                      SwapCase{"NothingIsNotRecreated", Swap::nothing, Expect::missing},
                      SwapCase{"ABindMountOfTheHomeFolder", Swap::bind_mount_of_home, Expect::home}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return info.param.name; });

class StartSyncFolder : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    app.base_address = "https://127.0.0.1:8443";
    app.emit = [](std::string_view, const nlohmann::ordered_json&) {};
    app.engine_timings = trace.timings(200us);
    standin.emplace(root);
    write_file(standin->dir / "obscured", "OBSCURED\n");
  }

  void TearDown() override {
    stop_all();
    TempHome::TearDown();
  }

  commands::Answer start() {
    commands::Context context{app, state};
    auto answer = commands::run(*commands::find_command("start_sync"), context,
                                {{"webdavUser", "alice"}, {"webdavPass", "pw"}});
    if (auto engine = engine_in_slot()) started.push_back(engine);
    return answer;
  }

  void store_folder(const std::string& folder) {
    auto settings = config::Settings::defaults();
    settings.sync_folder = folder;
    settings.folder_confirmed = true;
    ASSERT_TRUE(config::Settings::save(settings));
  }

  void stop_all() { qvx::testing::stop_engines(state, started, standin); }

  std::shared_ptr<RcloneManager> engine_in_slot() { return *state.sync_manager.lock(); }
  fs::path bookmarks() const { return root / "config" / "gtk-3.0" / "bookmarks"; }

  App app;
  commands::AppState state;
  qvx::testing::Trace trace;
  std::optional<qvx::testing::Standin> standin;
  std::vector<std::weak_ptr<RcloneManager>> started;
};

// Before, an empty stored folder (an older or hand-edited settings file) was
// accepted: the working folder was dressed and pinned, and every pass failed.
// A spelling that rclone cleans to another folder is refused the same way.
TEST_F(StartSyncFolder, AStoredFolderNoPassCouldUseIsRefusedBeforeAnythingIsDressed) {
  fs::create_directories(root / "outside" / "inner");
  fs::create_directory_symlink(root / "outside" / "inner", home / "link");
  const auto working = root / "working";
  fs::create_directories(working);
  fs::current_path(working);
  const std::pair<std::string, std::string> cases[] = {
      {"", refused + "the path is empty"},
      {home.string() + "/link/..", dot_part},
      {home.string() + "/./Sync", dot_part},
  };
  for (const auto& [folder, error] : cases) {
    SCOPED_TRACE(folder);
    store_folder(folder);
    EXPECT_EQ(start(), commands::Answer(std::unexpected(error)));
    EXPECT_EQ(engine_in_slot(), nullptr);
  }
  for (const auto& folder : {working, home, root / "outside"}) {
    EXPECT_FALSE(fs::exists(folder / "desktop.ini")) << folder;
    EXPECT_FALSE(fs::exists(folder / ".qvxcloud.ico")) << folder;
  }
  EXPECT_FALSE(fs::exists(home / "Sync"));
  EXPECT_FALSE(fs::exists(bookmarks()));
  EXPECT_FALSE(fs::exists(data_dir() / "sync.log")) << "nothing was dressed or pinned";
  EXPECT_FALSE(fs::exists(data_dir() / "rclone.conf"));
  EXPECT_FALSE(fs::exists(standin->dir / "obscure-args"));
}

// A folder swapped in at the path while no engine ran has none of the files the
// listings name: a normal first pass would take them all for deleted here and
// delete them on the server. A resync merges both sides and deletes nothing.
TEST_F(StartSyncFolder, AnotherFolderAtThePathSinceTheLastStartBeginsWithAResync) {
  const auto folder = home / "Sync";
  const auto record = data_dir() / "sync-folder-identity";
  store_folder(folder.string());
  // Each new engine waits for the one before it, and the first waits in its pass.
  write_file(standin->dir / "default", standin->held_pass(0));
  const auto begins_with_resync = [&] {
    EXPECT_EQ(start(), commands::Answer(nullptr));
    const auto engine = engine_in_slot();
    EXPECT_NE(engine, nullptr);
    return engine && engine->begins_with_resync();
  };

  EXPECT_FALSE(begins_with_resync()) << "no record yet, as after an update from a version without one";
  EXPECT_EQ(qvx::testing::file_mode(record), 0600);
  EXPECT_FALSE(begins_with_resync()) << "the same folder again";
  fs::rename(folder, home / "Sync-old");
  fs::create_directory(folder);
  EXPECT_TRUE(begins_with_resync()) << "a new folder at the path";
  EXPECT_TRUE(begins_with_resync()) << "a new start before that resync has succeeded";

  standin->release();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (read_file(record).find("resync") != std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(begins_with_resync()) << "a pass on the new folder has succeeded";

  fs::remove_all(folder);
  EXPECT_TRUE(begins_with_resync()) << "the folder gone: start_sync creates another";
  EXPECT_TRUE(fs::is_directory(folder));
}

// Measured before, with the real rclone too: an engine replaced while its
// resync ran recorded, once that resync had ended, that its folder's listings
// were whole, though the engine that replaced it was to resync another folder
// on the same listings; the first folder chosen again was then compared with
// that folder's listings. Only the engine of the latest start changes the record.
TEST_F(StartSyncFolder, AnEngineReplacedDuringItsResyncRecordsNothing) {
  const auto folder_a = home / "A", folder_b = home / "B";
  fs::create_directories(folder_b);
  const auto listed = folder::identify(folder_b);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(folder::record_synced_folder(*listed, false));
  // A's resync waits; every pass after it fails, so B's resync never ends.
  standin->play(1, standin->held_pass(0));
  standin->play_default(qvx::testing::ScriptedPass{.exit_code = 1});
  const auto begins_with_resync = [&](const fs::path& folder) {
    store_folder(folder.string());
    EXPECT_EQ(start(), commands::Answer(nullptr));
    const auto engine = engine_in_slot();
    return engine && engine->begins_with_resync();
  };
  ASSERT_TRUE(begins_with_resync(folder_a));
  ASSERT_TRUE(begins_with_resync(folder_b));
  standin->release();
  // B's engine starts its first pass only once A's engine has ended.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (standin->calls() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(standin->calls(), 2);
  EXPECT_TRUE(begins_with_resync(folder_a)) << read_file(data_dir() / "sync-folder-identity");
}

// Measured before: the folder replaced while signed out and the record holding
// garbage or an extra line read as no record, and the first pass deleted on
// the server what the new folder lacked. Only a record that is not there at
// all is an install from before the record; one that is there and cannot be
// read whole may have named any folder.
TEST_F(StartSyncFolder, ARecordThatCannotBeReadWholeOwesAResync) {
  const auto folder = home / "Sync";
  const auto record = data_dir() / "sync-folder-identity";
  store_folder(folder.string());
  // Each start after the engines before it have ended, so none rewrites the record meanwhile.
  const auto begins_with_resync = [&](const std::function<void()>& meanwhile) {
    stop_all();
    meanwhile();
    EXPECT_EQ(start(), commands::Answer(nullptr));
    const auto engine = engine_in_slot();
    EXPECT_NE(engine, nullptr);
    return engine && engine->begins_with_resync();
  };
  const auto recorded = [&](const std::string& text) { return [&record, text] { write_file(record, text); }; };
  EXPECT_FALSE(begins_with_resync([] {}));
  stop_all();
  const std::string sound = read_file(record);
  ASSERT_THAT(sound, ::testing::EndsWith("\n"));
  const std::string first_line = sound.substr(0, sound.size() - 1);
  const std::pair<std::string, std::string> damaged[] = {
      {"garbage", "not a record"},
      {"an extra line", sound + "one line too many\n"},
      {"a field too many", first_line + " 7\n"},
      {"a field missing", first_line.substr(0, first_line.rfind(' ')) + "\n"},
      {"cut before its line end", first_line},
      {"the owed resync cut short", sound + "resync ow"},
      {"empty", ""},
  };
  for (const auto& [name, text] : damaged) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(begins_with_resync(recorded(text)));
  }
  EXPECT_FALSE(begins_with_resync(recorded(sound))) << "the record read whole again, naming this folder";

  // Listings under the name every folder shares, and no record of which folder they describe.
  const auto no_record = [&] { fs::remove(record); };
  EXPECT_FALSE(begins_with_resync(no_record)) << "no record and no listings: an update from a version without one";
  EXPECT_TRUE(begins_with_resync([&] {
    no_record();
    fs::create_directories(data_dir() / "bisync");
    write_file(data_dir() / "bisync" / "proc_self_fd_3..qvx_cloud_QVX-CLOUD-TEST.path1.lst", "# listing\n");
  })) << "listings of no known folder";
}

// Measured before: the sync folder the root of a disk whose filesystem keeps no
// birth time, and another disk put in at the same place through the same
// device while the client ran: device, inode and birth time all matched, and
// the next pass synced the other disk's files as if the first disk's had been
// deleted. The filesystem's own id tells other disks apart, and within one run
// the mount tells apart even the same disk mounted again; start_sync takes the
// folder again, resyncing only for another disk.
struct DiskCase {
  std::string name;
  bool another_disk;
};

class DiskSwapped : public qvx::testing::TempHome, public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DiskSwapped, IsNotSyncedUntilStartSyncTakesItAgain) {
  const bool another_disk = GetParam().another_disk;
  for (const auto* name : {"first", "second"}) {
    fs::create_directories(root / name);
    write_file(root / name / (std::string(name) + ".txt"), name);
    const auto made = qvx::testing::make_ext2_image(root / (std::string(name) + ".img"), root / name);
    ASSERT_TRUE(made) << made.error();
  }
  const fs::path disk_folder = root / "disk";
  fs::create_directories(disk_folder);
  qvx::testing::LoopDisk disk(root / "first.img", disk_folder);
  if (!disk) GTEST_SKIP() << disk.refused;
  qvx::testing::Standin standin(root);
  qvx::testing::Trace trace;

  const auto taken = folder::identify(disk_folder);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(folder::record_synced_folder(*taken, false));
  std::expected<void, std::string> swapped;
  run_loop(trace, RcloneManager::create(disk_folder, "QVX-CLOUD-TEST", trace.timings(), *taken), 3,
           [&] { swapped = another_disk ? disk.swap_to(root / "second.img") : disk.mount_again(); });
  ASSERT_TRUE(swapped) << swapped.error();

  const auto now = folder::identify(disk_folder);
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(now->device, taken->device);
  EXPECT_EQ(now->inode, taken->inode);
  EXPECT_EQ(now->born, 0) << "the filesystem keeps birth times: the case is not shown";
  EXPECT_EQ(now->born, taken->born);
  EXPECT_EQ(now->filesystem == taken->filesystem, !another_disk);
  EXPECT_THAT(published(trace), ::testing::ElementsAre(syncing, synced, syncing, sync_error, syncing, sync_error));
  EXPECT_EQ(standin.calls(), 1) << "rclone ran on the disk in the synced one's place";
  const auto failures = qvx::testing::log_messages();
  EXPECT_EQ(std::count(failures.begin(), failures.end(),
                       "bisync pass failed: The sync folder is no longer the folder that was set up for syncing: " +
                           disk_folder.string()),
            2);

  const auto prepared = folder::prepare_sync_folder(disk_folder.string());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->begin_with_resync, another_disk);
  run_loop(trace,
           RcloneManager::create(disk_folder, "QVX-CLOUD-TEST", trace.timings(), prepared->identity,
                                 prepared->begin_with_resync),
           1, [] {});
  ASSERT_EQ(standin.calls(), 2);
  EXPECT_EQ(standin.args(2).back() == "--resync", another_disk);
  EXPECT_EQ(published(trace).back(), synced);
  EXPECT_EQ(read_file(disk_folder / (another_disk ? "second.txt" : "first.txt")), another_disk ? "second" : "first");
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskSwapped,
                         ::testing::Values(DiskCase{"AnotherDiskThroughTheSameDevice", true},
                                           DiskCase{"TheSameDiskMountedAgain", false}),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvx::rclone_manager
