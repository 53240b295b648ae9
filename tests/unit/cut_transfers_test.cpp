// The temporary files of cut downloads: which names are rclone's, that rclone's
// own filter leaves out exactly those, and what their removal touches.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include <set>

#include "core/cut_transfers.hpp"
#include "core/process.hpp"
#include "engine_support.hpp"

namespace qvx::cut_transfers {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

struct NameCase {
  std::string name;
  bool partial;
};

// 104 bytes of a long name's start, cut where rclone cuts it to make room for the ending.
const std::string long_name_start = [] {
  std::string text;
  for (int n = 0; n < 52; ++n) text += "\u00e9";
  return text;
}();

const std::vector<NameCase> name_cases = {
    // As rclone makes them (the first one seen left by a killed rclone 1.75).
    {"big.bin.ccc17a94.qvx-partial", true},
    {"report.pdf.00000000.qvx-partial", true},
    {"no extension.deadbeef.qvx-partial", true},
    {"a.0a1b2c3d.qvx-partial", true},
    {long_name_start + ".36edaf82.qvx-partial", true},
    // The download of a user's file that itself ends like the client's files.
    {"thesis.qvx-partial.0a1b2c3d.qvx-partial", true},
    // A user's name that happens to take the form cannot be told from one.
    {"backup.20240101.qvx-partial", true},
    // The user's own files.
    {"thesis.qvx-partial", false},
    {"draft.v2.qvx-partial", false},
    {"notes.txt", false},
    // Near misses: no name before the hash, a hash too short, too long, in
    // capitals or not hex, no dot before it, another ending.
    {".0a1b2c3d.qvx-partial", false},
    {"a.0a1b2c3.qvx-partial", false},
    {"a.0a1b2c3d4.qvx-partial", false},
    {"a.0A1B2C3D.qvx-partial", false},
    {"a.0a1b2c3g.qvx-partial", false},
    {"a_0a1b2c3d.qvx-partial", false},
    {"a.0a1b2c3dqvx-partial", false},
    {"a.0a1b2c3d.qvx-partial~", false},
    {"a.0a1b2c3d.QVX-PARTIAL", false},
    {"a.0a1b2c3d.partial", false},
    {"0a1b2c3d.qvx-partial", false},
};

TEST(CutTransferNames, OnlyTheExactFormRcloneGivesIsItsOwn) {
  for (const auto& [name, partial] : name_cases) EXPECT_EQ(is_partial_name(name), partial) << name;
}

class CutTransfers : public qvx::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    folder = root / "Sync";
    fs::create_directories(folder);
  }

  // The files rclone lists under the folder with the client's exclusion, as rclone names them.
  std::set<std::string> listed_by_rclone() {
    auto child = process::spawn({.program = qvx::testing::real_rclone().string(),
                                 .args = {"--config", (root / "none.conf").string(), "lsf", "-R", "--files-only",
                                          "--exclude=" + exclude_pattern(), folder.string()},
                                 .out = process::Stdio::piped,
                                 .err = process::Stdio::null});
    if (!child) throw std::runtime_error(child.error());
    std::set<std::string> names;
    for (;;) {
      const auto event = child->next();
      if (const auto* line = std::get_if<process::event::Line>(&event)) names.insert(line->text);
      if (const auto* exit = std::get_if<process::event::Exit>(&event)) {
        EXPECT_TRUE(exit->status && exit->status->success());
        return names;
      }
    }
  }

  // Everything left under the folder, links and folders included, none followed.
  std::set<std::string> left() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      names.insert(entry.path().lexically_relative(folder).string());
    }
    return names;
  }

  fs::path folder;
};

TEST_F(CutTransfers, RclonesFilterLeavesOutExactlyTheNamesOfThatForm) {
  fs::create_directories(folder / "sub");
  std::set<std::string> expected;
  for (const auto& [name, partial] : name_cases) {
    for (const std::string at : {"", "sub/"}) {
      qvx::testing::write_file(folder / (at + name), "x");
      if (!partial) expected.insert(at + name);
    }
  }
  EXPECT_EQ(listed_by_rclone(), expected);
}

TEST_F(CutTransfers, RemovesOnlyRegularFilesOfThatFormNeverThroughALinkAndLogsEach) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  qvx::testing::write_file(outside / "elsewhere.0a1b2c3d.qvx-partial", "not in the sync folder");
  fs::create_directories(folder / "sub" / "deeper");
  fs::create_directories(folder / "folder.0a1b2c3d.qvx-partial");
  qvx::testing::write_file(folder / "big.bin.ccc17a94.qvx-partial", "cut short");
  qvx::testing::write_file(folder / "sub" / "deeper" / "notes.txt.0a1b2c3d.qvx-partial", "cut short");
  qvx::testing::write_file(folder / "thesis.qvx-partial", "the user's");
  qvx::testing::write_file(folder / "sub" / "draft.v2.qvx-partial", "the user's");
  qvx::testing::write_file(folder / "folder.0a1b2c3d.qvx-partial" / "inside.txt", "the user's");
  ASSERT_EQ(::mkfifo((folder / "pipe.0a1b2c3d.qvx-partial").c_str(), 0600), 0);
  fs::create_symlink(outside / "elsewhere.0a1b2c3d.qvx-partial", folder / "link.0a1b2c3d.qvx-partial");
  fs::create_directory_symlink(outside, folder / "linked");

  remove_leftovers(folder);

  EXPECT_EQ(left(), (std::set<std::string>{"thesis.qvx-partial", "sub", "sub/draft.v2.qvx-partial", "sub/deeper",
                                           "folder.0a1b2c3d.qvx-partial", "folder.0a1b2c3d.qvx-partial/inside.txt",
                                           "pipe.0a1b2c3d.qvx-partial", "link.0a1b2c3d.qvx-partial", "linked"}));
  EXPECT_EQ(qvx::testing::read_file(outside / "elsewhere.0a1b2c3d.qvx-partial"), "not in the sync folder");
  EXPECT_THAT(qvx::testing::log_messages(),
              UnorderedElementsAre(
                  "removed a cut download's leftover: " + (folder / "big.bin.ccc17a94.qvx-partial").string(),
                  "removed a cut download's leftover: " +
                      (folder / "sub" / "deeper" / "notes.txt.0a1b2c3d.qvx-partial").string()));
}

TEST_F(CutTransfers, ASyncFolderReachedThroughALinkIsCleanedAsTheSyncReachesIt) {
  qvx::testing::write_file(folder / "big.bin.ccc17a94.qvx-partial", "cut short");
  fs::create_directory_symlink(folder, root / "Sync link");

  remove_leftovers(root / "Sync link");

  EXPECT_TRUE(left().empty());
  EXPECT_THAT(qvx::testing::log_messages(),
              UnorderedElementsAre("removed a cut download's leftover: " +
                                   (root / "Sync link" / "big.bin.ccc17a94.qvx-partial").string()));
}

TEST_F(CutTransfers, AFolderThatIsNoLongerThereRemovesNothingAndLogsNothing) {
  fs::remove(folder);
  remove_leftovers(folder);
  EXPECT_FALSE(fs::exists(qvx::config::log_path()));
}

}  // namespace
}  // namespace qvx::cut_transfers
