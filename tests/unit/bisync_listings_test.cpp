// The engine's reading of rclone's messages about its listings: by their whole
// form, since rclone puts file names (which hold any words) into its lines.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/bisync_listings.hpp"
#include "core/process.hpp"
#include "engine_support.hpp"
#include "test_support.hpp"

namespace {

using qvx::rclone_manager::BisyncListings;

struct MessageCase {
  std::string name;
  std::string line;  // after "YYYY/MM/DD HH:MM:SS "
  bool missing;
};

class ListingMessages : public qvx::testing::TempHome, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(ListingMessages, OnlyRclonesOwnMessageAsksForAResync) {
  const BisyncListings listings(root / "work");
  std::string line = "2026/12/14 10:00:00 " + GetParam().line;
  if (const auto at = line.find("ROOT"); at != std::string::npos) line.replace(at, 4, root.string());
  EXPECT_EQ(listings.says_listings_are_missing(line), GetParam().missing) << line;
}

const std::string workdir_file = "/work/home..qvx_cloud_QVX-CLOUD-TEST.path1.lst";

INSTANTIATE_TEST_SUITE_P(
    Lines, ListingMessages,
    ::testing::Values(
        MessageCase{"NoListingsYet",
                    "ERROR : Bisync critical error: cannot find prior Path1 or Path2 listings, likely due to critical "
                    "error on prior run ",
                    true},
        MessageCase{"EmptyPriorListing",
                    "ERROR : Bisync critical error: empty prior Path1 listing: ROOT" + workdir_file, true},
        MessageCase{"EmptyPriorListingOfTheServer",
                    "ERROR : Bisync critical error: empty prior Path2 listing: ROOT" + workdir_file, true},
        MessageCase{"EmptyListingOutsideTheWorkingFolder",
                    "ERROR : Bisync critical error: empty prior Path1 listing: /elsewhere/a.path1.lst", false},
        // Files whose names are rclone's words, named in rclone's lines about them.
        MessageCase{"AFileNamedAsTheMessage",
                    "ERROR : cannot find prior Path1 or Path2 listings.txt: Failed to copy: 403 Forbidden", false},
        MessageCase{"AFileNamedEmptyPrior", "ERROR : Empty prior Path1 listing.txt: Failed to copy: 403 Forbidden",
                    false},
        MessageCase{"ANewFileNamedEmptyPrior",
                    "INFO  : - Path2    File is new    - empty prior Path1 listing: x.txt", false},
        MessageCase{"ACriticalErrorAboutAFileNamedAsTheMessage",
                    "ERROR : Bisync critical error: empty prior Path1 listing: x.txt: 403 Forbidden", false},
        MessageCase{"TheMessageAfterAnotherMessage",
                    "ERROR : a.txt: Bisync critical error: cannot find prior Path1 or Path2 listings, likely due to "
                    "critical error on prior run",
                    false},
        MessageCase{"TheMessageAtAnotherLevel",
                    "INFO  : Bisync critical error: cannot find prior Path1 or Path2 listings, likely due to critical "
                    "error on prior run",
                    false},
        MessageCase{"AnyOtherCriticalError", "ERROR : Bisync critical error: unchunked simple update failed: 403",
                    false}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;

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
  }

  // The pass's exit code; its lines are kept in `log`.
  int pass(std::vector<std::string> extra = {}, bool resync = false) {
    auto pass_log = listings->before_pass(resync);
    if (!pass_log) throw std::runtime_error(pass_log.error());
    auto child = qvx::process::spawn(command(extra, resync, pass_log->for_rclone()));
    if (!child) throw std::runtime_error(child.error());
    const auto status = child->wait();
    if (!status) throw std::runtime_error(status.error());
    pass_log->take(true, [&](std::string_view line) {
      listings->note(line);
      log += std::string(line) + "\n";
    });
    if (status->success()) listings->after_success();
    return status->code;
  }

  qvx::process::Command command(const std::vector<std::string>& extra, bool resync, int log_fd) const {
    qvx::process::Command command{.program = qvx::testing::real_rclone().string()};
    command.args = {"bisync", here.string(), there.string(), "-v", "--color=NEVER", "--force", "--recover",
                    "--max-lock=2m", "--transfers=1", "--create-empty-src-dirs", "--conflict-resolve=none",
                    "--workdir=" + work.string()};
    command.args.insert(command.args.end(), extra.begin(), extra.end());
    if (resync) command.args.emplace_back("--resync");
    command.out = qvx::process::Stdio::null;
    command.descriptors = {{log_fd, STDERR_FILENO}};
    return command;
  }

  // The files of a folder by name.
  static std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.insert(entry.path().filename().string());
    return found;
  }

  fs::path here, there, work;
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
                 {"notes.md"}}),
    [](const auto& info) { return info.param.name; });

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
  const auto refused = listings->before_pass(false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("couldn't put back the listings of the last good pass: ")) << refused.error();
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

  ASSERT_TRUE(listings->before_pass(false));
  // What such a pass leaves: its listings of the pass's start beside listings
  // cut short in the same files.
  for (const auto& [path, text] : began) {
    write_file(path.string() + "-new", text);
    write_file(path, "# bisync listing v1 from 2026-12-14T18:00:00.000000000+0000\n");
  }
  ASSERT_TRUE(listings->before_pass(false));
  for (const auto& [path, text] : began) EXPECT_EQ(read_file(path), text) << path;
}

// An rclone whose client has gone on writes its log to the file, not a pipe:
// it is not ended by the first line it writes, and the listings it leaves when
// it fails are put right from that log at the next start.
TEST_F(ListingsWithRealRclone, AnRcloneLeftRunningFinishesItsPassAndTheNextStartKnowsWhatItDid) {
  write_file(here / "kept.txt", "kept\n");
  ASSERT_EQ(pass({}, true), 0) << log;
  write_file(here / "copied.txt", "copied\n");
  write_file(here / "\u00ff large.bin", std::string(1 << 20, 'x'));
  {
    // The client that started it ends at once: its log is never read.
    auto pass_log = listings->before_pass(false);
    ASSERT_TRUE(pass_log) << pass_log.error();
    auto child = qvx::process::spawn(command({"--max-transfer=64K", "--cutoff-mode=hard"}, false, pass_log->for_rclone()));
    ASSERT_TRUE(child) << child.error();
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, 0) << status->text();
    EXPECT_NE(status->code, 0);
  }
  ASSERT_TRUE(fs::exists(there / "copied.txt"));

  listings.emplace(work);  // the next start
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
