// rclone's critical error about a conflict copy whose name is too long, read
// for the file it names: a name can hold rclone's words and ": " itself.
#include "core/conflict_name.hpp"

#include <gtest/gtest.h>

namespace {

using qvx::rclone_manager::conflict_name_too_long;
using qvx::rclone_manager::LogRecord;

constexpr std::string_view folder = "/proc/self/fd/3";

LogRecord critical(const std::string& msg) { return {.time = "2026-12-14T10:00:00Z", .level = "error", .msg = msg}; }

std::string rename_failed(const std::string& name, const std::string& op = "lstat") {
  return "Bisync critical error: /proc/self/fd/3/ rename failed for /proc/self/fd/3/" + name + ": " + op +
         " /proc/self/fd/3/" + name + ".conflict1: file name too long";
}

TEST(ConflictNameTooLong, NamesTheFileWhateverItsNameHolds) {
  for (const std::string name : {"report.txt", "docs/report.txt", "a: lstat /proc/self/fd/3/b: c report.txt",
                                 "sp ace: x.txt"}) {
    EXPECT_EQ(conflict_name_too_long(critical(rename_failed(name)), folder), name) << name;
  }
  EXPECT_EQ(conflict_name_too_long(critical(rename_failed("x.txt", "rename")), folder), "x.txt");
}

TEST(ConflictNameTooLong, OtherMessagesNameNone) {
  const std::string server = "Bisync critical error: qvx_cloud{Q1VxD}:QVX-CLOUD-TEST/ rename failed for "
                             "qvx_cloud{Q1VxD}:QVX-CLOUD-TEST/x.txt: copy call failed: Forbidden: 403 Forbidden";
  for (const LogRecord& record : {
           critical(server),
           critical("Bisync critical error: unchunked simple update failed: 507 Insufficient Storage"),
           // Two different names: not the form rclone writes.
           critical("Bisync critical error: /proc/self/fd/3/ rename failed for /proc/self/fd/3/a.txt: lstat "
                    "/proc/self/fd/3/b.txt.conflict1: file name too long"),
           // About a file, or at another level: a server's answer or a notice can quote the words.
           LogRecord{.time = "t", .level = "error", .msg = rename_failed("x.txt"), .object = "x.txt"},
           LogRecord{.time = "t", .level = "info", .msg = rename_failed("x.txt")},
       }) {
    EXPECT_FALSE(conflict_name_too_long(record, folder)) << record.msg;
  }
}

}  // namespace
