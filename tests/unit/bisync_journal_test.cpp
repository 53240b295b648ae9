// The reading of a pass's log into what the pass changed on either side: by
// each line's whole form, whatever the names hold.
#include "core/bisync_journal.hpp"

#include <gtest/gtest.h>

namespace {

using qvx::rclone_manager::changes_in_log;
using qvx::rclone_manager::PassChange;
using Kind = PassChange::Kind;

std::string at(std::string_view level_and_text) { return "2026/12/14 10:00:00 " + std::string(level_and_text) + "\n"; }

// A conflict, as rclone 1.75 logs it, then copies each way, a deletion and folders.
TEST(PassLog, EveryChangeOfAPassWithItsSide) {
  const std::string log =
      at("INFO  : - Path1             File was deleted                            - gone.txt") +
      at("NOTICE: - WARNING           New or changed in both paths                - IMG.jpg") +
      at("INFO  : Files are equal! Skipping: IMG.jpg") +
      at("NOTICE: - WARNING           New or changed in both paths                - notes.md") +
      at("NOTICE: - Path1             Renaming Path1 copy                         - /home/u/Sync/notes.md.conflict1") +
      at("INFO  : notes.md: Moved (server-side) to: notes.md.conflict1") +
      at("NOTICE: - Path2             Renaming Path2 copy                         - qvx_cloud:S/notes.md.conflict2") +
      at("INFO  : notes.md: Moved (server-side) to: notes.md.conflict2") +
      at("INFO  : - Path2             Do queued copies to                         - Path1") +
      at("INFO  : new.txt: Copied (new)") + at("INFO  : notes.md.conflict2: Multi-thread Copied (new)") +
      at("INFO  : - Path1             Do queued copies to                         - Path2") +
      at("INFO  : notes.md.conflict1: Copied (replaced existing)") + at("INFO  : gone.txt: Deleted") +
      at("INFO  : new folder: Making directory") + at("INFO  : old folder: Removing directory") +
      at("INFO  : a.txt: Copied (new) to: b.txt");
  EXPECT_EQ(changes_in_log(log), (std::vector<PassChange>{
                                     {Kind::equal, 0, "IMG.jpg"},
                                     {Kind::moved, '1', "notes.md", "notes.md.conflict1"},
                                     {Kind::moved, '2', "notes.md", "notes.md.conflict2"},
                                     {Kind::copied, '1', "new.txt"},
                                     {Kind::copied, '1', "notes.md.conflict2"},
                                     {Kind::copied, '2', "notes.md.conflict1"},
                                     {Kind::deleted, '2', "gone.txt"},
                                     {Kind::copied, '2', "new folder"},
                                     {Kind::deleted, '2', "old folder"},
                                     {Kind::copied, '2', "a.txt", "b.txt"},
                                 }));
}

// Lines that change nothing, though they hold rclone's words: a name can.
TEST(PassLog, LinesThatOnlyLookLikeChangesAreNone) {
  const std::string copies = at("INFO  : - Path1             Do queued copies to                         - Path2");
  for (const std::string& line : {
           // Before any "Do queued copies": no side to tell.
           at("INFO  : early.txt: Copied (new)"),
           // Not rclone's own level for it.
           copies + at("ERROR : x.txt: Copied (new)"),
           copies + at("ERROR : big.bin: Failed to copy: Deleted"),
           // A name made of the words, standing alone.
           copies + at("INFO  : Copied (new)"),
           copies + at("INFO  : - Path1    File is new    - Files are equal! Skipping: x"),
           // A move that no renaming announced.
           copies + at("INFO  : a.txt: Moved (server-side) to: b.txt"),
           // Not a line of rclone's at all.
           copies + "x.txt: Copied (new)\n",
       }) {
    EXPECT_TRUE(changes_in_log(line).empty()) << line;
  }
}

// Names are bytes: not UTF-8, holding tabs, quotes and rclone's own words.
TEST(PassLog, NamesAreTakenAsTheyStand) {
  const std::string copies = at("INFO  : - Path1             Do queued copies to                         - Path2");
  for (const std::string name : {"Rapport \xe9t\xe9.txt", "tab\tname: Deleted", "quote \"x\": Copied (new).txt",
                                 " leading and trailing "}) {
    EXPECT_EQ(changes_in_log(copies + at("INFO  : " + name + ": Copied (new)")),
              (std::vector<PassChange>{{Kind::copied, '2', name}}))
        << name;
  }
}

}  // namespace
