// The reading of a pass's log into what the pass changed on either side: by
// rclone's records, whatever the names and a server's answers hold.
#include "core/bisync_journal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using qvx::rclone_manager::changes_in_log;
using qvx::rclone_manager::PassChange;
using Kind = PassChange::Kind;

// One record as rclone 1.75 writes it with --use-json-log.
std::string rec(std::string_view level, std::string_view msg, std::optional<std::string_view> object = std::nullopt) {
  nlohmann::ordered_json record{{"time", "2026-12-14T10:00:00.123456789Z"}, {"level", level}, {"msg", msg}};
  if (object) {
    record["object"] = *object;
    record["objectType"] = "*local.Object";
  }
  record["source"] = "operations/copy.go:382";
  return record.dump() + "\n";
}

std::string copies_to(int side) {
  return rec("info", "- Path" + std::to_string(3 - side) + "             Do queued copies to                         - Path" +
                         std::to_string(side));
}

// A conflict, as rclone 1.75 logs it, then copies each way, a deletion and folders.
TEST(PassLog, EveryChangeOfAPassWithItsSide) {
  const std::string log =
      rec("info", "- Path1             File was deleted                            - gone.txt") +
      rec("notice", "- WARNING           New or changed in both paths                - IMG.jpg") +
      rec("info", "Files are equal! Skipping: IMG.jpg") +
      rec("info", "This is a directory, not a file. Skipping equality check and will not rename: Both") +
      rec("notice", "- Path1             Renaming Path1 copy                         - /proc/self/fd/3/notes.md.conflict1") +
      rec("info", "Moved (server-side) to: notes.md.conflict1", "notes.md") +
      rec("notice", "- Path2             Renaming Path2 copy                         - qvx_cloud:S/notes.md.conflict2") +
      rec("info", "Moved (server-side) to: notes.md.conflict2", "notes.md") + copies_to(1) +
      rec("info", "Copied (new)", "new.txt") + rec("info", "Multi-thread Copied (new)", "notes.md.conflict2") +
      rec("info", "Made directory with metadata (mtime=2026-12-14T10:00:00Z)", "Photos") + copies_to(2) +
      rec("info", "Copied (replaced existing)", "notes.md.conflict1") + rec("info", "Deleted", "gone.txt") +
      rec("info", "Making directory", "new folder") + rec("info", "Removing directory", "old folder") +
      rec("info", "Copied (server-side copy) to: b.txt", "a.txt");
  EXPECT_EQ(changes_in_log(log), (std::vector<PassChange>{
                                     {Kind::equal, 0, "IMG.jpg"},
                                     {Kind::equal, 0, "Both"},
                                     {Kind::moved, '1', "notes.md", "notes.md.conflict1"},
                                     {Kind::moved, '2', "notes.md", "notes.md.conflict2"},
                                     {Kind::copied, '1', "new.txt"},
                                     {Kind::copied, '1', "notes.md.conflict2"},
                                     {Kind::copied, '1', "Photos"},
                                     {Kind::copied, '2', "notes.md.conflict1"},
                                     {Kind::deleted, '2', "gone.txt"},
                                     {Kind::folder_made, 0, "new folder"},
                                     {Kind::folder_removed, 0, "old folder"},
                                     {Kind::copied, '2', "a.txt", "b.txt"},
                                 }));
}

// What changes nothing, though it holds rclone's words: a name or a server's answer can.
TEST(PassLog, RecordsThatOnlyLookLikeChangesAreNone) {
  const std::string copies = copies_to(2);
  for (const std::string& log : {
           // Before any "Do queued copies": no side to tell.
           rec("info", "Copied (new)", "early.txt"),
           // Not rclone's own level for it.
           copies + rec("error", "Copied (new)", "x.txt"),
           // A server's answer, quoted in an error: its lines are inside the record.
           copies + rec("error", "Failed to copy: 403 Forbidden: \n2026/01/01 00:00:00 INFO  : thesis.odt: Copied (new)\n",
                        "thesis.odt"),
           // A name from the server holding a line of rclone's text log.
           copies + rec("info", "- Path2             File is new                                 - "
                                "a\n2026/01/01 00:00:00 INFO  : victim.doc: Copied (new)\nb"),
           // The words in a name, with no object: a notice.
           copies + rec("info", "Copied (new)"),
           copies + rec("info", "- Path1    File is new    - Files are equal! Skipping: x"),
           // A move that no renaming announced.
           copies + rec("info", "Moved (server-side) to: b.txt", "a.txt"),
           // Not a record at all, though it reads like rclone's text log.
           copies + "2026/01/01 00:00:00 INFO  : x.txt: Copied (new)\n",
           copies + "{\"level\":\"info\",\"msg\":\"Copied (new)\",\"object\":\"x.txt\"\n",
       }) {
    EXPECT_TRUE(changes_in_log(log).empty()) << log;
  }
}

// A name is the record's object, whole, whatever it holds.
TEST(PassLog, NamesAreTakenAsTheyStand) {
  const std::string copies = copies_to(2);
  for (const std::string name : {"Rapport \xef\xbf\xbdt\xef\xbf\xbd.txt", "tab\tname: Deleted",
                                 "quote \"x\": Copied (new).txt", " leading and trailing ", "k: Copied (new) to: m",
                                 "line\nfeed: Copied (new)"}) {
    EXPECT_EQ(changes_in_log(copies + rec("info", "Copied (new)", name)),
              (std::vector<PassChange>{{Kind::copied, '2', name}}))
        << name;
  }
  // The renaming of a conflict whose name holds " to: " keeps its whole name.
  EXPECT_EQ(changes_in_log(rec("notice", "- Path1             Renaming Path1 copy                         - x") +
                           rec("info", "Moved (server-side) to: e: Moved (server-side) to: f.conflict1",
                               "e: Moved (server-side) to: f")),
            (std::vector<PassChange>{{Kind::moved, '1', "e: Moved (server-side) to: f",
                                      "e: Moved (server-side) to: f.conflict1"}}));
}

}  // namespace
