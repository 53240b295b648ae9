/*
 * Exercises process spawning and the event stream of a spawned child: `spawn` takes a description
 * of program, arguments, standard streams, input and extra descriptors, and returns a `Child` or
 * an error text. `Child::next` hands out one `Event` at a time: lines of either piped stream, read
 * errors, stream ends, a `Quiet` when a timed wait passes, and finally the exit. `collect` drains
 * those events until the exit, and `run_shell` wraps it for `sh -c` scripts with both streams
 * piped. The tests cover argument passing, line splitting, UTF-8 handling, input, null devices,
 * signals, descriptor placement, the exit-code text, and that dropping the handle leaves the child
 * running.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/unique_fd.hpp"
#include "test_support.hpp"

namespace qvx::process {
namespace {

using ::testing::ElementsAre;

// The exit starts as a "not taken" error, so a collection that never saw the exit compares unequal
// to any status.
struct Collected {
  std::vector<std::string> out, err, read_errors;
  int ends = 0;
  std::expected<ExitStatus, std::string> exit = std::unexpected("not taken");
};

// Blocks on `next()` without a timeout and files each event by kind. It returns at the exit event,
// so everything queued before the exit has already been taken.
Collected collect(Child& child) {
  Collected result;
  for (;;) {
    Event event = child.next();
    if (auto* line = std::get_if<event::Line>(&event)) {
      (line->stream == Stream::out ? result.out : result.err).push_back(line->text);
    } else if (auto* error = std::get_if<event::ReadError>(&event)) {
      result.read_errors.push_back(error->text);
    } else if (std::holds_alternative<event::StreamEnd>(event)) {
      ++result.ends;
    } else {
      result.exit = std::get<event::Exit>(event).status;
      return result;
    }
  }
}

// A failed spawn throws, so the test fails with the spawn's error text instead of dereferencing an
// empty result.
Collected run_shell(const std::string& script, std::optional<std::string> input = std::nullopt) {
  auto child = spawn({.program = "sh", .args = {"-c", script}, .out = Stdio::piped, .err = Stdio::piped, .input = std::move(input)});
  if (!child) throw std::runtime_error(child.error());
  // The shell exits right after writing; give every line the chance to be queued first.
  return collect(*child);
}

// Codes with bit 31 clear print in decimal, as `0x7fffffff` does; with bit 31 set they print as
// lower-case hex, as `0xC0000005` does.
TEST(ExitCodeText, DecimalOrHexWhenTheTopBitIsSet) {
  EXPECT_EQ(exit_code_text(0), "exit code: 0");
  EXPECT_EQ(exit_code_text(1), "exit code: 1");
  EXPECT_EQ(exit_code_text(0x7fffffff), "exit code: 2147483647");
  EXPECT_EQ(exit_code_text(0xC0000005), "exit code: 0xc0000005");
  EXPECT_EQ(exit_code_text(0xC000013A), "exit code: 0xc000013a");
}

TEST(Spawn, MissingProgramIsNotFound) {
  // A bare name that the search path does not hold and an absolute path that does not exist give
  // the same error text.
  for (const char* program : {"qvx-no-such-program", "/nonexistent/dir/tool"}) {
    auto child = spawn({.program = program});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), "program not found");
  }
}

TEST(Spawn, EachArgumentArrivesWhole) {
  const std::vector<std::string> args = {"a b", "Team's Files", "$HOME", "*", ""};
  // With `sh -c`, "sh" becomes `$0` and the rest become `$1`…; each one is printed between angle
  // brackets. The output shows no splitting at spaces, no expansion of `$HOME` or `*`, and that
  // the empty argument survives.
  std::vector<std::string> command_args = {"-c", "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done", "sh"};
  command_args.insert(command_args.end(), args.begin(), args.end());
  auto child = spawn({.program = "/bin/sh", .args = command_args, .out = Stdio::piped, .err = Stdio::null});
  ASSERT_TRUE(child);
  auto result = collect(*child);
  EXPECT_THAT(result.out, ElementsAre("<a b>", "<Team's Files>", "<$HOME>", "<*>", "<>"));
}

TEST(Reader, LinesAcrossBufferEndsCarriageReturnsAndALastLineWithoutLineFeed) {
  // The first line ends two bytes before the 8192-byte buffer does; the second
  // spans the boundary; the third is longer than a whole buffer.
  const auto result = run_shell(
      "head -c 8190 /dev/zero | tr '\\0' a; printf '\\nbb\\r\\n'; head -c 9000 /dev/zero | tr '\\0' c;"
      "printf '\\nx\\r\\r\\nlast'; sleep 0.1");
  // Exactly five lines: a line longer than the 8192-byte buffer stays one line and is not cut at
  // the boundary.
  ASSERT_EQ(result.out.size(), 5u);
  EXPECT_EQ(result.out[0], std::string(8190, 'a'));
  EXPECT_EQ(result.out[1], "bb");
  EXPECT_EQ(result.out[2], std::string(9000, 'c'));
  // From "x\r\r\n" only the carriage return just before the line feed is removed; the earlier one
  // stays part of the text.
  EXPECT_EQ(result.out[3], "x\r");
  EXPECT_EQ(result.out[4], "last");
  // One stream end for each of the two piped streams.
  EXPECT_EQ(result.ends, 2);
  ASSERT_TRUE(result.exit);
  EXPECT_TRUE(result.exit->success());
}

TEST(Reader, InvalidUtf8LineIsAReadErrorAndReadingGoesOn) {
  // The byte 0xFF makes its line invalid UTF-8. That line is dropped from the lines and reported
  // once as a read error, while the lines around it still arrive.
  const auto result = run_shell("printf 'ok\\n\\377bad\\nafter\\n' >&2; sleep 0.1");
  EXPECT_THAT(result.err, ElementsAre("ok", "after"));
  EXPECT_THAT(result.read_errors, ElementsAre("stream did not contain valid UTF-8"));
}

TEST(Reader, OutputQueuedBeforeTheExitIsTakenFirst) {
  // The child is gone long before the reader starts: every line waits in the pipes.
  auto child = spawn({.program = "sh", .args = {"-c", "i=0; while [ $i -lt 2000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; exit 3"},
                      .out = Stdio::piped, .err = Stdio::piped});
  ASSERT_TRUE(child);
  ::usleep(300000);
  const auto result = collect(*child);
  ASSERT_EQ(result.out.size(), 2000u);
  ASSERT_EQ(result.err.size(), 2000u);
  EXPECT_EQ(result.out.back(), "out1999");
  EXPECT_EQ(result.err.front(), "err0");
  ASSERT_TRUE(result.exit);
  // The exit status from `collect` is still 3 after both pipes were emptied.
  EXPECT_EQ(result.exit->text(), "exit code: 3");
  // After the exit the child stays ended.
  EXPECT_TRUE(std::holds_alternative<event::Exit>(child->next()));
}

TEST(Reader, BothStreamsAreServedWhileTheChildRuns) {
  // The pauses let stdout, stderr and stdout again arrive in turn; each stream keeps its own
  // order.
  const auto result = run_shell("echo one; sleep 0.05; echo two >&2; sleep 0.05; echo three");
  EXPECT_THAT(result.out, ElementsAre("one", "three"));
  EXPECT_THAT(result.err, ElementsAre("two"));
}

TEST(Spawn, InputIsWrittenToTheChildAndClosed) {
  // The input is written, then the child's stdin is closed. `cat` therefore sees end of input
  // after "rest", which has no line feed yet still arrives as a line.
  const auto result = run_shell("read secret; echo \"got:$secret\"; cat", std::string("p@ss word\nrest"));
  EXPECT_THAT(result.out, ElementsAre("got:p@ss word", "rest"));
}

TEST(Spawn, NullDeviceAndWait) {
  auto child = spawn({.program = "sh", .args = {"-c", "echo hidden; echo hidden >&2; exit 1"}, .out = Stdio::null, .err = Stdio::null});
  ASSERT_TRUE(child);
  // With both streams sent to the null device, `wait()` alone gives the status; no events are
  // read.
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit code: 1");
}

TEST(Spawn, ChildEndedBySignal) {
  // The shell kills itself with signal 9, so the status reads as a signal, not as an exit code.
  auto child = spawn({.program = "sh", .args = {"-c", "kill -9 $$"}});
  ASSERT_TRUE(child);
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->text(), "signal: 9");
}

TEST(Spawn, LettingGoOfTheHandleNeverKillsTheChild) {
  const auto marker = std::filesystem::temp_directory_path() / ("qvx-child-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  pid_t pid = -1;
  {
    auto child = spawn({.program = "sh", .args = {"-c", "sleep 0.3; touch '" + marker.string() + "'"}, .out = Stdio::piped, .err = Stdio::piped});
    ASSERT_TRUE(child);
    // The handle is dropped at the end of this block while the child is still sleeping.
    pid = child->pid();
  }
  // `kill` with signal 0 only checks that the process exists, so this proves the child outlived
  // its handle.
  EXPECT_EQ(::kill(pid, 0), 0);
  // Polls up to 50 times at 100 ms, about 5 s, for the file the child writes after its 0.3 s
  // sleep.
  for (int k = 0; k < 50 && !std::filesystem::exists(marker); ++k) ::usleep(100000);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

TEST(Spawn, DescriptorsArriveAtTheirNumbersAndStandardErrorCanBeAFile) {
  const auto folder = std::filesystem::temp_directory_path() / ("qvx-fds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Both descriptors are opened with O_CLOEXEC, so the child can have them only through the
  // `descriptors` mapping. The log file becomes its stderr (2) and the folder its descriptor 3.
  const UniqueFd log(::open((folder / "err.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(log && held);
  // The folder reached through the handed-down handle, after its name has gone.
  std::filesystem::rename(folder, folder.string() + "-moved");
  auto child = spawn({.program = "sh",
                      .args = {"-c", "echo inside > /proc/self/fd/3/note; echo to-the-file >&2; echo out"},
                      .out = Stdio::piped,
                      .descriptors = {{log.get(), 2}, {held.get(), 3}}});
  ASSERT_TRUE(child);
  const auto result = collect(*child);
  const std::filesystem::path moved = folder.string() + "-moved";
  EXPECT_THAT(result.out, ElementsAre("out"));
  EXPECT_EQ(qvx::testing::read_file(moved / "note"), "inside\n");
  EXPECT_EQ(qvx::testing::read_file(moved / "err.log"), "to-the-file\n");
  std::filesystem::remove_all(moved);
}

TEST(Reader, AWaitThatPassesWithNothingToReportIsQuiet) {
  auto child = spawn({.program = "sh", .args = {"-c", "sleep 0.3; echo late"}, .out = Stdio::piped});
  ASSERT_TRUE(child);
  // A 20 ms wait ends before the child's first line, so it gives `Quiet`. After that, collection
  // still gets the late line and the exit.
  EXPECT_TRUE(std::holds_alternative<event::Quiet>(child->next(std::chrono::milliseconds(20))));
  const auto result = collect(*child);
  EXPECT_THAT(result.out, ElementsAre("late"));
}

}  // namespace
}  // namespace qvx::process
