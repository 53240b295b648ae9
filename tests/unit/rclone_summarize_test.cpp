// What the page is shown of rclone's output, and the status snapshot it receives.
#include <gtest/gtest.h>

#include "core/rclone_manager.hpp"

namespace qvx::rclone_manager {
namespace {

struct SummaryCase {
  std::string line;
  std::optional<std::string> activity;
};

class SummarizeLine : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummarizeLine, GivesTheActivityText) { EXPECT_EQ(summarize_line(GetParam().line), GetParam().activity); }

const std::string conflict = "Resolved a conflicting edit \u2014 kept both copies";

INSTANTIATE_TEST_SUITE_P(
    Lines, SummarizeLine,
    ::testing::Values(
        SummaryCase{"a.txt: Copied (new)", "Added: a.txt"},
        SummaryCase{"  docs/b.pdf : Deleted", "Removed: docs/b.pdf"},
        SummaryCase{"a.txt: Copied (replaced existing)", "Updated: a.txt"},
        SummaryCase{"NOTICE: - WARNING  New or changed in both paths - c.txt", conflict},
        SummaryCase{"- Path1    Renaming Path1 copy - d.txt..path1", conflict},
        SummaryCase{"Transferred: 3 / 3, 100%", std::nullopt},
        SummaryCase{"", std::nullopt},
        // The first test that matches decides: a copy mentioned with a deletion is a copy.
        SummaryCase{"x.txt: Copied (new) after old.txt: Deleted", "Added: x.txt"},
        // The name is all before the marker, colons of its own included; Unicode blanks around it go.
        SummaryCase{"dir/a:b.txt: Copied (new)", "Added: dir/a:b.txt"},
        SummaryCase{"notes: draft 1.txt: Copied (new)", "Added: notes: draft 1.txt"},
        SummaryCase{"2026/12/13 18:27:10 INFO  : notes: draft 1.txt: Copied (new)", "Added: notes: draft 1.txt"},
        SummaryCase{"a: b.txt: Copied (replaced existing)", "Updated: a: b.txt"},
        SummaryCase{"  x: y.txt : Deleted", "Removed: x: y.txt"},
        SummaryCase{"2026/12/13 18:27:10 INFO  : :lead: Deleted", "Removed: :lead"},
        SummaryCase{"\u00a0r\u00e9sum\u00e9.txt\u3000: Copied (new)", "Added: r\u00e9sum\u00e9.txt"},
        // The tests are case-sensitive: a summary line saying "0 deleted" is no deletion.
        SummaryCase{"Path1:    1 changes:    1 new,    0 newer,    0 older,    0 deleted", std::nullopt},
        // rclone's log header is skipped, whatever the level and its padding.
        SummaryCase{"2026/12/13 18:27:10 INFO  : new_local.txt: Copied (new)", "Added: new_local.txt"},
        SummaryCase{"2026/12/13 18:27:10 NOTICE: x y.txt: Deleted", "Removed: x y.txt"},
        SummaryCase{"2026/12/13 18:27:10 INFO  : b.txt: Copied (replaced existing)", "Updated: b.txt"},
        SummaryCase{"2026/12/14 04:18:46 INFO  : big.bin: Multi-thread Copied (new)", "Added: big.bin"},
        SummaryCase{"2026/12/14 04:18:46 INFO  : big.bin: Multi-thread Copied (replaced existing)", "Updated: big.bin"},
        SummaryCase{"2026/12/13 18:27:10 INFO  : - Path1    Queue copy to Path2 - qvx_cloud:Q/c.txt", std::nullopt},
        // Something that only looks like a header is part of the name.
        SummaryCase{"2026/12/13 18:27:10 info  : a.txt: Copied (new)", "Added: 2026/12/13 18:27:10 info  : a.txt"},
        SummaryCase{"2026-12-13 18:27:10 INFO  : a.txt: Copied (new)", "Added: 2026-12-13 18:27:10 INFO  : a.txt"}));

TEST(SyncStateJson, TheDefaultIsCompactAndInFieldOrder) {
  EXPECT_EQ(to_json(SyncState{}).dump(),
            R"({"status":"offline","last_message":"Not connected","last_sync_at":null,"recent_activity":[]})");
}

TEST(SyncStateJson, StatusWordsTimesAndActivity) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::system_clock;
  SyncState state{SyncStatus::synced, "Synced", Clock::time_point(milliseconds(250)), {"Added: a", "Removed: b"}};
  EXPECT_EQ(to_json(state).dump(),
            R"({"status":"synced","last_message":"Synced","last_sync_at":250,"recent_activity":["Added: a","Removed: b"]})");

  state.last_sync_at = Clock::time_point(milliseconds(-5000));
  EXPECT_EQ(to_json(state)["last_sync_at"], 0);
  state.last_sync_at = Clock::time_point(milliseconds(1797186430123));
  EXPECT_EQ(to_json(state)["last_sync_at"].dump(), "1797186430123");

  const std::pair<SyncStatus, const char*> words[] = {
      {SyncStatus::offline, "offline"}, {SyncStatus::connecting, "connecting"}, {SyncStatus::syncing, "syncing"},
      {SyncStatus::synced, "synced"},   {SyncStatus::paused, "paused"},         {SyncStatus::error, "error"}};
  for (const auto& [status, word] : words) {
    state.status = status;
    EXPECT_EQ(to_json(state)["status"], word);
  }
}

}  // namespace
}  // namespace qvx::rclone_manager
