/*
 * Tests the activity log: format_line turns a message and a moment into one line stamped with
 * local time, and append adds such a line to sync.log in data_dir(). Append makes the folder again
 * when it is gone and returns quietly when the file cannot be opened. Lines from threads writing
 * together stay whole. When a line would push the file past size_limit, the full file is moved
 * over sync.log.1 and a fresh sync.log is begun, once, even with many writers.
 */
#include "core/log.hpp"

#include <sys/stat.h>

#include <set>
#include <thread>

#include "core/config.hpp"
#include "test_support.hpp"

namespace qvx::log {
namespace {

class ActivityLog : public qvx::testing::TempHome {};

// Reads the parts as wall-clock time in whatever TZ is set at call time; tm_isdst of -1 lets
// mktime decide whether summer time applies.
std::time_t local_moment(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

TEST(LogLine, FormatsLocalTimeWithLeadingZeros) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const std::time_t moment = local_moment(2026, 3, 3, 9, 5, 7);
  EXPECT_EQ(format_line("hello", moment), "[2026-03-03 09:05:07] hello\n");
  // The stamp is 21 characters and a space, then the message unchanged: an empty message and inner
  // newlines are kept, and one newline ends the line.
  EXPECT_EQ(format_line("", moment), "[2026-03-03 09:05:07] \n");
  EXPECT_EQ(format_line("two\nlines", moment), "[2026-03-03 09:05:07] two\nlines\n");
  // 08:05:07 UTC is 09:05:07 in Berlin in March: the stamp is local time.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(format_line("x", moment), "[2026-03-03 08:05:07] x\n");
}

TEST_F(ActivityLog, FirstAppendCreatesTheFolderAndTheFile) {
  append("hello");
  const std::string content = qvx::testing::read_file(data_dir() / "sync.log");
  // The string gives only the length, 28 bytes; the real stamp holds the current time, so only its
  // shape is checked, with index 20 being the closing bracket.
  ASSERT_EQ(content.size(), std::string("[2026-03-03 09:05:07] hello\n").size());
  EXPECT_EQ(content.front(), '[');
  EXPECT_EQ(content.substr(20), "] hello\n");
}

TEST_F(ActivityLog, TheDataFolderIsMadeAgainWhenItGoesMissing) {
  append("one");
  std::filesystem::remove_all(data_dir());
  append("two");
  const std::string content = qvx::testing::read_file(data_dir() / "sync.log");
  EXPECT_TRUE(content.ends_with("] two\n")) << content;
  EXPECT_EQ(content.find("one"), std::string::npos);
}

// Each line carries the second it was written in, also when the lines before it
// were written in another second.
TEST_F(ActivityLog, EachLineIsStampedWithItsOwnSecond) {
  std::vector<std::pair<std::time_t, std::time_t>> windows;
  for (int k = 0; k < 3; ++k) {
    // Sleeping 1.1 s puts the three appends in three different seconds.
    if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::time_t before = std::time(nullptr);
    append("line " + std::to_string(k));
    windows.emplace_back(before, std::time(nullptr));
  }
  std::istringstream lines(qvx::testing::read_file(data_dir() / "sync.log"));
  std::string line;
  for (const auto& [before, after] : windows) {
    ASSERT_TRUE(std::getline(lines, line));
    bool matches = false;
    // The clock may tick during append, so any second from before to after is accepted; substr(22)
    // strips stamp and space to rebuild the line.
    for (std::time_t moment = before; moment <= after; ++moment) {
      matches = matches || line + "\n" == format_line(line.substr(22), moment);
    }
    EXPECT_TRUE(matches) << line;
  }
}

TEST_F(ActivityLog, AppendIgnoresAFileThatCannotBeOpened) {
  std::filesystem::create_directories(data_dir() / "sync.log");  // a folder where the file should be
  // The folder makes opening fail; append must return without throwing and leave the folder in
  // place.
  append("dropped");
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "sync.log"));
}

TEST_F(ActivityLog, LinesOfConcurrentWritersNeverMix) {
  const std::string long_message(3000, 'a');
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < 50; ++k) append(std::string(1, static_cast<char>('A' + w)) + long_message);
    });
  }
  // Clearing the jthreads joins them, so all 200 lines are written before the file is read.
  writers.clear();
  std::istringstream lines(qvx::testing::read_file(data_dir() / "sync.log"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // Each line is 22 bytes of stamp, the writer's letter and 3000 'a's, 3023 bytes; a line
    // another writer cut into would differ.
    ASSERT_EQ(line.size(), 22 + 1 + long_message.size());
    EXPECT_EQ(line.substr(23), long_message);
  }
  EXPECT_EQ(count, 200);
}

// Before, nothing bounded the log: a day of idle passes added megabytes, forever.
TEST_F(ActivityLog, ALineThatWouldPassTheLimitStartsANewLogAndKeepsOneOlder) {
  std::filesystem::create_directories(data_dir());
  const auto log = data_dir() / "sync.log", older = data_dir() / "sync.log.1";
  qvx::testing::write_file(older, "the log before the last\n");
  const std::string line_of_hello_size(22 + 5 + 1, 'x');  // "[stamp] hello\n"

  // Exactly full with the next line: it still goes in.
  const std::string full(size_limit - line_of_hello_size.size(), 'f');
  // With size_limit - 28 bytes present, the 28-byte hello line brings the file to exactly
  // size_limit.
  qvx::testing::write_file(log, full);
  append("hello");
  EXPECT_EQ(std::filesystem::file_size(log), size_limit);
  EXPECT_EQ(qvx::testing::read_file(older), "the log before the last\n");

  // One byte more would pass it: the full log is moved aside whole.
  const std::string before = qvx::testing::read_file(log);
  // The 27-byte next line would pass the limit, so the log replaces sync.log.1 and a new log holds
  // only this line.
  append("next");
  EXPECT_EQ(qvx::testing::read_file(older), before);
  const std::string fresh = qvx::testing::read_file(log);
  EXPECT_EQ(fresh.size(), 22u + 4 + 1);
  EXPECT_TRUE(fresh.ends_with("] next\n"));
  struct stat info {};
  ::stat(log.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only sync.log and sync.log.1 remain: no third, older file is kept.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 2);
}

// Writers that find the same full log together move it aside once: no line,
// and not the full log, is lost.
TEST_F(ActivityLog, ConcurrentWritersAtTheLimitMoveTheLogAsideOnce) {
  std::filesystem::create_directories(data_dir());
  // The file is size_limit - 9 bytes, and the shortest line is 38 bytes, so each writer's first
  // line passes the limit.
  const std::string full(size_limit - 10, 'f');
  qvx::testing::write_file(data_dir() / "sync.log", full + "\n");
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      for (int k = 0; k < 200; ++k) append("writer " + std::to_string(w) + " line " + std::to_string(k));
    });
  }
  writers.clear();
  const std::string older = qvx::testing::read_file(data_dir() / "sync.log.1");
  EXPECT_TRUE(older.starts_with(full + "\n")) << "the full log was moved aside whole, and only once";
  std::multiset<std::string> seen;
  // What follows the moved full log, plus the new log, must hold all 8 × 200 = 1600 lines, each
  // once.
  std::istringstream lines(older.substr(full.size() + 1) + qvx::testing::read_file(data_dir() / "sync.log"));
  for (std::string line; std::getline(lines, line);) seen.insert(line.substr(22));
  EXPECT_EQ(seen.size(), 1600u);
  for (int w = 0; w < 8; ++w) {
    for (int k = 0; k < 200; ++k) {
      EXPECT_EQ(seen.count("writer " + std::to_string(w) + " line " + std::to_string(k)), 1u);
    }
  }
}

}  // namespace
}  // namespace qvx::log
