// The names of the listings, checked against what the real rclone writes: the
// first pass after an update must find the listings an earlier install's
// rclone wrote under the folder's name, and the folder handed over open must
// keep one name whatever folder it is.
#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bisync_listings.hpp"
#include "core/bisync_pair_names.hpp"
#include "core/process.hpp"
#include "core/unique_fd.hpp"
#include "engine_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qvx::testing::read_file;
using qvx::testing::write_file;
using namespace qvx::rclone_manager;

class PairNames : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A remote of the client's name on this disk: rclone names it as it names the server's.
    write_file(root / "rclone.conf", "[qvx_cloud]\ntype = local\n");
    fs::create_directories(root / "server");
  }

  // The listing files the real rclone leaves after a resync of `local` (handed
  // down at descriptor 3 when `open` holds one).
  std::vector<std::string> listings_of_a_pass(const std::string& local, int open = -1) {
    const fs::path work = root / "work";
    fs::remove_all(work);
    qvx::process::Command command{.program = qvx::testing::real_rclone().string(),
                                  .args = {"--config", (root / "rclone.conf").string(), "bisync", local,
                                           remote_path((root / "server").string()), "--resync",
                                           "--workdir=" + work.string()},
                                  .out = qvx::process::Stdio::piped,
                                  .err = qvx::process::Stdio::piped};
    if (open >= 0) command.descriptors = {{open, pinned_folder_descriptor}};
    auto child = qvx::process::spawn(command);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    std::string said;
    for (;;) {
      auto event = child->next();
      if (auto* line = std::get_if<qvx::process::event::Line>(&event)) said += line->text + "\n";
      if (auto* exit = std::get_if<qvx::process::event::Exit>(&event)) {
        EXPECT_TRUE(exit->status && exit->status->success()) << said;
        break;
      }
    }
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(work, error)) {
      if (entry.path().extension() == ".lst") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> expected(const std::string& local) const {
    const std::string base = bisync_pair_name(local, (root / "server").string());
    return {base + ".path1.lst", base + ".path2.lst"};
  }
};

// rclone cleans the path, shows control characters as symbols, trims its
// slashes, turns blanks, ':', '?', '*' and backslashes into '_' and drops the
// first "{...}" on the local side.
TEST_F(PairNames, AFolderGivenByItsPathIsNamedAsRcloneNamesIt) {
  const std::string cases[] = {
      "Sync",
      "QVX Velmora Cloud",
      "tab\there, and \x01 and \x7f",
      "literal \u2409 and a doubled \u201b",
      "odd: name? with * and \\ in it",
      "{braces} kept {only} after the first",
      "unicode \u00e9t\u00e9 \u6587\u4ef6",
  };
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    const fs::path folder = home / name;
    fs::create_directories(folder);
    write_file(folder / "a.txt", "a");
    EXPECT_EQ(listings_of_a_pass(folder.string()), expected(folder.string()));
  }
  fs::create_directories(home / "doubled");
  const std::string doubled = home.string() + "//doubled/";
  EXPECT_EQ(listings_of_a_pass(doubled), expected(doubled));
}

TEST_F(PairNames, AFolderHandedDownOpenIsNamedAfterItsDescriptorWhateverFolderItIs) {
  for (const auto* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    fs::create_directories(home / name);
    qvx::UniqueFd open(::open((home / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(open);
    EXPECT_EQ(listings_of_a_pass(pinned_folder_path(), open.get()), expected("/proc/self/fd/3"));
  }
}

// The listings of an earlier install take the new name, with the copies and
// notes kept for putting a pass right; listings under the new name win, and
// a pair whose name only begins like the old one is another pair.
TEST_F(PairNames, TheListingsOfAnEarlierInstallTakeTheNewNameOnce) {
  const fs::path work = root / "work";
  const fs::path saved = root / "work-before-pass";
  fs::create_directories(work);
  fs::create_directories(saved);
  for (const auto* suffix : {".path1.lst", ".path2.lst", ".path1.lst-old", ".path2.lst-new", ".lck"}) {
    write_file(work / (std::string("old") + suffix), std::string("old") + suffix);
  }
  write_file(work / "old.x.path1.lst", "another pair");
  write_file(saved / "old.path1.lst", "saved 1");
  write_file(saved / "old.path2.lst", "saved 2");

  BisyncListings listings(work);
  listings.take_over_pair("old", "new");
  for (const auto* suffix : {".path1.lst", ".path2.lst", ".path1.lst-old", ".path2.lst-new", ".lck"}) {
    EXPECT_EQ(read_file(work / (std::string("new") + suffix)), std::string("old") + suffix) << suffix;
    EXPECT_FALSE(fs::exists(work / (std::string("old") + suffix))) << suffix;
  }
  EXPECT_EQ(read_file(work / "old.x.path1.lst"), "another pair");
  EXPECT_EQ(read_file(saved / "new.path1.lst"), "saved 1");
  EXPECT_EQ(read_file(saved / "new.path2.lst"), "saved 2");

  write_file(work / "old.path1.lst", "stale");
  write_file(work / "old.path2.lst", "stale");
  listings.take_over_pair("old", "new");
  EXPECT_EQ(read_file(work / "new.path1.lst"), "old.path1.lst");
  EXPECT_EQ(read_file(work / "old.path1.lst"), "stale");
}

}  // namespace
