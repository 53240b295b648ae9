// The engine's reading of rclone's messages about its listings: by their whole
// form, since rclone puts file names (which hold any words) into its lines.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/bisync_listings.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "engine_support.hpp"
#include "small_disk.hpp"
#include "test_support.hpp"

namespace {

using qvx::rclone_manager::BisyncListings;
using qvx::rclone_manager::LogRecord;

struct MessageCase {
  std::string name;
  std::string level;
  std::optional<std::string> object;
  std::string msg;
  bool missing;
};

class ListingMessages : public qvx::testing::TempHome, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ListingMessages, OnlyRclonesOwnMessageAsksForAResync) {
  const BisyncListings listings(root / "work");
  std::string msg = GetParam().msg;
  if (const auto at = msg.find("ROOT"); at != std::string::npos) msg.replace(at, 4, root.string());
  const LogRecord record{.time = "2026-12-14T10:00:00Z", .level = GetParam().level, .msg = msg,
                         .object = GetParam().object};
  EXPECT_EQ(listings.says_listings_are_missing(record), GetParam().missing) << msg;
}

const std::string workdir_file = "/work/home..qvx_cloud_QVX-CLOUD-TEST.path1.lst";
const std::string no_listings =
    "Bisync critical error: cannot find prior Path1 or Path2 listings, likely due to critical error on prior run";

INSTANTIATE_TEST_SUITE_P(
    Records, ListingMessages,
    ::testing::Values(
        MessageCase{"NoListingsYet", "error", std::nullopt,
                    no_listings + " \nTip: here are the filenames we were looking for. Do they exist? \nPath1: "
                                  "ROOT/work/a..b.path1.lst",
                    true},
        MessageCase{"EmptyPriorListing", "error", std::nullopt,
                    "Bisync critical error: empty prior Path1 listing: ROOT" + workdir_file, true},
        MessageCase{"EmptyPriorListingOfTheServer", "error", std::nullopt,
                    "Bisync critical error: empty prior Path2 listing: ROOT" + workdir_file, true},
        MessageCase{"EmptyListingOutsideTheWorkingFolder", "error", std::nullopt,
                    "Bisync critical error: empty prior Path1 listing: /elsewhere/a.path1.lst", false},
        // Files whose names are rclone's words, named in rclone's records about them.
        MessageCase{"AFileNamedAsTheMessage", "error", no_listings, "Failed to copy: 403 Forbidden", false},
        MessageCase{"ANewFileNamedEmptyPrior", "info", std::nullopt,
                    "- Path2    File is new    - empty prior Path1 listing: x.txt", false},
        MessageCase{"ACriticalErrorAboutAFileNamedAsTheMessage", "error", std::nullopt,
                    "Bisync critical error: empty prior Path1 listing: x.txt: 403 Forbidden", false},
        // A server's answer quoted in an error about a file.
        MessageCase{"AServersAnswerHoldingTheMessage", "error", "a.txt", "Failed to copy: 403 Forbidden: " + no_listings,
                    false},
        MessageCase{"TheMessageAtAnotherLevel", "info", std::nullopt, no_listings, false},
        MessageCase{"AnyOtherCriticalError", "error", std::nullopt,
                    "Bisync critical error: unchunked simple update failed: 403", false}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;
using namespace std::chrono_literals;

// Passes of the real rclone between two local folders, run as the engine runs
// them: the listings set aside before, every line noted, success reported.
class ListingsWithRealRclone : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    here = root / "here";
    there = root / "there";
    work = root / "work";
    fs::create_directories(here);
    fs::create_directories(there);
    listings.emplace(work);
    here_handle = qvx::UniqueFd(::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The pass's exit code; its lines are kept in `log`.
  int pass(std::vector<std::string> extra = {}, bool resync = false) {
    auto lock = listings->lock_for_pass();
    if (!lock) throw std::runtime_error(lock.error());
    auto pass_log = listings->before_pass(*lock, resync, here_handle.get());
    if (!pass_log) throw std::runtime_error(pass_log.error());
    auto child = qvx::process::spawn(command(extra, resync, pass_log->for_rclone(), lock->for_rclone()));
    if (!child) throw std::runtime_error(child.error());
    const auto status = child->wait();
    if (!status) throw std::runtime_error(status.error());
    pass_log->take(true, [&](std::string_view line) {
      if (const auto record = qvx::rclone_manager::read_log_record(line)) listings->note(*record);
      log += std::string(line) + "\n";
    });
    if (status->success()) listings->after_success();
    return status->code;
  }

  qvx::process::Command command(const std::vector<std::string>& extra, bool resync, int log_fd, int lock_fd) const {
    qvx::process::Command command{.program = qvx::testing::real_rclone().string()};
    command.args = {"bisync", here.string(), there.string(), "-v", "--color=NEVER", "--use-json-log", "--force", "--recover",
                    "--max-lock=2m", "--transfers=1", "--create-empty-src-dirs", "--conflict-resolve=none",
                    "--workdir=" + work.string()};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    if (resync) command.args.emplace_back("--resync");
    command.out = qvx::process::Stdio::null;
    command.descriptors = {{log_fd, STDERR_FILENO}, {lock_fd, qvx::rclone_manager::pass_lock_descriptor}};
    return command;
  }

  // The files of a folder by name.
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
  }

  fs::path here, there, work;
  qvx::UniqueFd here_handle;
  std::optional<BisyncListings> listings;
  std::string log;
};

// A pass that copied some files and then failed: the user deletes what it
// copied, and the deletion carries over instead of the file coming back as new.
// The names are those a listing must quote and a log line shows as they are.
TEST_F(ListingsWithRealRclone, WhatAFailedPassCopiedIsPartOfTheNextPasssBase) {
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;

  const std::vector<std::string> odd = {"tab\tname.txt", "quote \"name\".txt", "\u00fcn\u00efc\u00f8d\u00e9 name.txt",
                                        "back\\slash.txt"};
  for (const auto& name : odd) write_file(here / name, "small\n");
  write_file(here / "\u00ff large.bin", std::string(1 << 20, 'x'));
  // rclone stops the pass once the files so far have taken its limit: the large one fails.
  ASSERT_NE(pass({"--max-transfer=64K", "--cutoff-mode=hard"}), 0) << log;
  for (const auto& name : odd) ASSERT_TRUE(fs::exists(there / name)) << name << "\n" << log;
  ASSERT_FALSE(fs::exists(there / "\u00ff large.bin")) << log;
  EXPECT_TRUE(listings->copied());

  for (const auto& name : odd) fs::remove(here / name);
  log.clear();
  ASSERT_EQ(pass(), 0) << log;
  EXPECT_EQ(names(here), (std::set<std::string>{"kept.txt", "\u00ff large.bin"})) << log;
  EXPECT_EQ(names(there), (std::set<std::string>{"kept.txt", "\u00ff large.bin"})) << log;
}

// What a pass that then fails does besides copying, each of which a
// successful pass records in both listings: the user's deletion afterwards
// carries, and nothing comes back or splits into conflict copies. The pass
// fails on a large file, last in rclone's order, past its transfer limit.
struct PassCase {
  std::string name;
  std::function<void(const fs::path& here, const fs::path& there)> before;  // before the failing pass
  std::vector<std::string> removed_after;  // by the user, here, after it
  std::set<std::string> expected;          // on both sides once the sync is whole again
};

class WhatAFailedPassDid : public ListingsWithRealRclone, public ::testing::WithParamInterface<PassCase> {};

TEST_P(WhatAFailedPassDid, IsPartOfTheNextPasssBase) {
  write_file(here / "kept.txt", "kept\n");
  write_file(here / "notes.md", "notes\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  GetParam().before(here, there);
  write_file(here / "\u00ff large.bin", std::string(1 << 20, 'x'));
  ASSERT_NE(pass({"--max-transfer=64K", "--cutoff-mode=hard"}), 0) << log;
  ASSERT_FALSE(fs::exists(there / "\u00ff large.bin")) << log;

  for (const auto& name : GetParam().removed_after) {
    ASSERT_TRUE(fs::exists(here / name)) << name << "\n" << log;
    fs::remove_all(here / name);
  }
  log.clear();
  ASSERT_EQ(pass(), 0) << log;
  auto expected = GetParam().expected;
  expected.insert({"kept.txt", "\u00ff large.bin"});
  EXPECT_EQ(names(here), expected) << log;
  EXPECT_EQ(names(there), expected) << log;
}

void same_file_on_both_sides(const fs::path& here, const fs::path& there, const std::string& name) {
  write_file(here / name, "the same photo\n");
  write_file(there / name, "the same photo\n");
  fs::last_write_time(there / name, fs::last_write_time(here / name));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, WhatAFailedPassDid,
    ::testing::Values(
        PassCase{"AConflictSetAside",
                 [](const fs::path& here, const fs::path& there) {
                   write_file(here / "notes.md", "notes, edited here\n");
                   write_file(there / "notes.md", "notes, edited elsewhere\n");
                 },
                 {"notes.md.conflict1"},
                 {"notes.md.conflict2"}},
        PassCase{"AFileFoundEqual",
                 [](const fs::path& here, const fs::path& there) {
                   same_file_on_both_sides(here, there, "IMG_0001.jpg");
                 },
                 {"IMG_0001.jpg"},
                 {"notes.md"}},
        PassCase{"ANameThatIsNotUtf8",
                 [](const fs::path& here, const fs::path&) { write_file(here / "Rapport \xe9t\xe9.txt", "r\n"); },
                 {"Rapport \xe9t\xe9.txt"},
                 {"notes.md"}},
        PassCase{"AFolderMade",
                 [](const fs::path& here, const fs::path&) { fs::create_directories(here / "new folder"); },
                 {"new folder"},
                 {"notes.md"}},
        // Made here while copying a file into it: said only once it is made.
        PassCase{"AFolderMadeHereForAFileFetched",
                 [](const fs::path&, const fs::path& there) {
                   fs::create_directories(there / "Photos");
                   write_file(there / "Photos" / "1.jpg", "photo\n");
                 },
                 {"Photos"},
                 {"notes.md"}},
        PassCase{"AFolderNewOnBothSides",
                 [](const fs::path& here, const fs::path& there) {
                   fs::create_directories(here / "Shared");
                   fs::create_directories(there / "Shared");
                 },
                 {"Shared"},
                 {"notes.md"}},
        // rclone's words about a change, as a name: the rename of its conflict is recorded whole.
        PassCase{"AConflictOfANameHoldingRclonesWords",
                 [](const fs::path& here, const fs::path& there) {
                   write_file(here / "e: Moved (server-side) to: f", "edited here\n");
                   write_file(there / "e: Moved (server-side) to: f", "edited elsewhere\n");
                 },
                 {"e: Moved (server-side) to: f.conflict1"},
                 {"notes.md", "e: Moved (server-side) to: f.conflict2"}}),
    [](const auto& info) { return info.param.name; });

// The disk that holds the pass's log fills while the pass copies: bisync
// queues all of its work before it copies anything, and the room its records
// of that work need is claimed then, so every copy made is in the log (the
// listings it writes at the end fail, and the next pass starts from the log).
TEST_F(ListingsWithRealRclone, ADiskThatFillsDuringThePassKeepsTheRecordsOfItsCopies) {
  qvx::testing::SmallDisk disk(root / "disk", 24);
  if (!disk) GTEST_SKIP() << disk.refused;
  work = root / "disk" / "work";
  listings.emplace(work);
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;

  constexpr int files = 8000;
  const std::string long_name(240, 'n');
  for (int k = 0; k < files; ++k) write_file(here / (std::to_string(k) + long_name), "x");
  auto lock = listings->lock_for_pass();
  ASSERT_TRUE(lock) << lock.error();
  auto pass_log = listings->before_pass(*lock, false, here_handle.get());
  ASSERT_TRUE(pass_log) << pass_log.error();
  // Slowed, so that the copies come after the disk has filled.
  auto child = qvx::process::spawn(command({"--tpslimit=2000"}, false, pass_log->for_rclone(), lock->for_rclone()));
  ASSERT_TRUE(child) << child.error();
  std::set<std::string> recorded;
  bool copying = false, filled = false;
  const auto take = [&](bool at_end) {
    // As the engine reads it: every 200 ms, claiming room for what was announced.
    pass_log->take(at_end, [&](std::string_view line) {
      const auto record = qvx::rclone_manager::read_log_record(line);
      if (!record) return;
      if (qvx::rclone_manager::announces_work(*record)) pass_log->expect(static_cast<long long>(line.size()) + 64);
      if (record->msg.find("Do queued copies to") != std::string::npos) copying = true;
      if (record->msg == "Copied (new)" && record->object) recorded.insert(*record->object);
    });
  };
  for (;;) {
    const auto event = child->next(std::chrono::milliseconds(200));
    take(false);
    if (copying && !filled) {
      disk.fill();
      filled = true;
    }
    if (const auto* exit = std::get_if<qvx::process::event::Exit>(&event)) {
      ASSERT_TRUE(exit->status);
      EXPECT_NE(exit->status->code, 0) << "the listings were written on a full disk";
      break;
    }
  }
  take(true);
  ASSERT_TRUE(filled);
  std::set<std::string> copied = names(there);
  copied.erase("kept.txt");
  EXPECT_EQ(copied.size(), static_cast<std::size_t>(files));
  std::size_t missing = 0;
  for (const auto& name : copied) missing += recorded.contains(name) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "copies made but not in the log";
}

// A disk too full to put the listings back: rclone does not run on listings
// that could not be put right, and what was set aside stays until they are.
TEST_F(ListingsWithRealRclone, ListingsThatCannotBePutBackStopThePassAndStayUntilTheyCan) {
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  write_file(here / "copied.txt", "copied\n");
  write_file(here / "\u00ff large.bin", std::string(1 << 20, 'x'));
  ASSERT_NE(pass({"--max-transfer=64K", "--cutoff-mode=hard"}), 0) << log;
  ASSERT_TRUE(fs::exists(there / "copied.txt")) << log;

  // The working folder refuses new files as a full disk would: the repaired
  // listings cannot be written.
  const fs::path moved = root / "work-aside";
  fs::rename(work, moved);
  write_file(work, "not a folder");
  {
    const auto lock = listings->lock_for_pass();
    ASSERT_TRUE(lock) << lock.error();
    const auto refused = listings->before_pass(*lock, false, here_handle.get());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("couldn't put back the listings of the last good pass: "))
        << refused.error();
  }
  fs::remove(work);
  fs::rename(moved, work);

  fs::remove(here / "copied.txt");
  fs::remove(here / "\u00ff large.bin");
  log.clear();
  ASSERT_EQ(pass(), 0) << log;
  EXPECT_EQ(names(here), (std::set<std::string>{"kept.txt"})) << log;
  EXPECT_EQ(names(there), (std::set<std::string>{"kept.txt"})) << log;
}

// rclone (1.75) rewrites its listings in place as a pass ends: the copies set
// aside before the pass are files of their own, so a pass that fails once it
// has touched the listings is put right from the listings it began from.
TEST_F(ListingsWithRealRclone, ListingsRewrittenInPlaceArePutBackAsThePassFoundThem) {
  write_file(here / "kept.txt", "kept\n");
  write_file(here / "notes.md", "notes\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  std::map<fs::path, std::string> began;
  for (const auto& entry : fs::directory_iterator(work)) {
    if (entry.path().extension() == ".lst") began[entry.path()] = read_file(entry.path());
  }
  ASSERT_EQ(began.size(), 2u);

  {
    const auto lock = listings->lock_for_pass();
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(listings->before_pass(*lock, false, here_handle.get()));
  }
  // What such a pass leaves: its listings of the pass's start beside listings
  // cut short in the same files.
  for (const auto& [path, text] : began) {
    write_file(path.string() + "-new", text);
    write_file(path, "# bisync listing v1 from 2026-12-14T18:00:00.000000000+0000\n");
  }
  const auto lock = listings->lock_for_pass();
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_TRUE(listings->before_pass(*lock, false, here_handle.get()));
  for (const auto& [path, text] : began) EXPECT_EQ(read_file(path), text) << path;
}

// An rclone whose client has gone on writes its log to the file, not a pipe:
// it is not ended by the first line it writes. While it runs, no start (nor
// another engine of the same process) takes the listings or its log from it,
// and once it has ended, the listings it leaves when it fails are put right
// from that log.
TEST_F(ListingsWithRealRclone, AnRcloneLeftRunningFinishesItsPassAndTheNextStartKnowsWhatItDid) {
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  write_file(here / "copied.txt", "copied\n");
  write_file(here / "\u00ff large.bin", std::string(4 << 20, 'x'));
  std::optional<qvx::process::Child> left;
  {
    auto lock = listings->lock_for_pass();
    ASSERT_TRUE(lock) << lock.error();
    auto pass_log = listings->before_pass(*lock, false, here_handle.get());
    ASSERT_TRUE(pass_log) << pass_log.error();
    // Slow enough to be met running, and cut short after the first file.
    auto child = qvx::process::spawn(command({"--bwlimit=1M", "--max-transfer=2M", "--cutoff-mode=hard"}, false,
                                             pass_log->for_rclone(), lock->for_rclone()));
    ASSERT_TRUE(child) << child.error();
    left.emplace(std::move(*child));
    const auto other_engine = BisyncListings(work).lock_for_pass();
    ASSERT_FALSE(other_engine);
    EXPECT_EQ(other_engine.error(), qvx::rclone_manager::pass_lock_held_error);
  }  // the client that started it ends at once: its log is never read

  listings.emplace(work);  // the next start
  const auto while_running = listings->lock_for_pass();
  const bool still_running = std::holds_alternative<qvx::process::event::Quiet>(left->next(0ms));
  ASSERT_TRUE(still_running) << "the pass ended before the next start";
  ASSERT_FALSE(while_running);
  EXPECT_EQ(while_running.error(), qvx::rclone_manager::pass_lock_held_error);

  const auto status = left->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, 0) << status->text();
  EXPECT_NE(status->code, 0);
  ASSERT_TRUE(fs::exists(there / "copied.txt"));
  ASSERT_FALSE(fs::exists(there / "\u00ff large.bin"));

  fs::remove(here / "copied.txt");
  fs::remove(here / "\u00ff large.bin");
  ASSERT_EQ(pass(), 0) << log;
  EXPECT_EQ(names(there), (std::set<std::string>{"kept.txt"})) << log;
}

// Listings of an install that let rclone keep them in its own folder are
// carried over once: after a reset, they never become the base again.
TEST_F(ListingsWithRealRclone, ListingsOfAnEarlierInstallAreCarriedOverOnce) {
  const fs::path earlier = root / "cache" / "rclone" / "bisync";
  fs::create_directories(earlier);
  const std::string pair = "home_u_Sync..qvx_cloud_QVX-CLOUD-TEST";
  write_file(earlier / (pair + ".path1.lst"), "# bisync listing v1\n");
  write_file(earlier / (pair + ".path2.lst"), "# bisync listing v1\n");
  write_file(earlier / "someone..else.path1.lst", "# bisync listing v1\n");
  listings->carry_over_once();
  EXPECT_TRUE(fs::exists(work / (pair + ".path1.lst")));
  EXPECT_TRUE(fs::exists(work / (pair + ".path2.lst")));
  EXPECT_FALSE(fs::exists(work / "someone..else.path1.lst"));
  EXPECT_TRUE(fs::exists(earlier / "someone..else.path1.lst"));

  fs::remove_all(work);  // the data folder reset
  listings->carry_over_once();
  EXPECT_FALSE(fs::exists(work / (pair + ".path1.lst")));
}

// The lock of an rclone that has ended holds nothing up, and its listings are
// not given up for older ones.
TEST_F(ListingsWithRealRclone, TheLockOfAnEndedRcloneIsLifted) {
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  write_file(here / "second.txt", "second\n");
  ASSERT_EQ(pass(), 0) << log;

  fs::path lock;
  for (const auto& entry : fs::directory_iterator(work)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".path1.lst")) lock = work / (name.substr(0, name.size() - 10) + ".lck");
  }
  ASSERT_FALSE(lock.empty());
  // A process that has ended: a child reaped at once.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  write_file(lock, nlohmann::json{{"Session", "x"}, {"PID", std::to_string(ended)},
                                  {"TimeRenewed", "2026-12-14T10:00:00Z"}, {"TimeExpires", "2999-01-01T00:00:00Z"}}
                       .dump());
  fs::remove(here / "second.txt");
  log.clear();
  ASSERT_EQ(pass(), 0) << log;
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(names(there), (std::set<std::string>{"kept.txt"})) << log;
}

}  // namespace
