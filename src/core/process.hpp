#pragma once
// Child processes: start, read their output line by line, learn how they ended.
// A child is never killed by the client; one that outlives its handle is reaped
// in the background when it ends.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qvx::process {

enum class Stdio { inherit, null, piped };
enum class Stream { out, err };

struct Command {
  std::string program{};  // a path, or a bare name looked up on the search path
  std::vector<std::string> args{};
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // When set, the child's standard input is a pipe that receives these bytes and
  // is then closed; otherwise standard input is inherited.
  std::optional<std::string> input{};
  // Descriptors of this process the child gets at fixed numbers, as {descriptor
  // here, number in the child}; applied after `out` and `err`, so one of them
  // can stand in for standard error. Each stays open here.
  std::vector<std::pair<int, int>> descriptors{};
};

// "exit code: 1"; a code with the top bit set reads "exit code: 0xc0000005".
std::string exit_code_text(std::uint32_t code);

struct ExitStatus {
  int code = 0;         // the exit code, when the child exited
  int signal = 0;       // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: N", or "signal: N" for a child ended by a signal.
  std::string text() const;
};

namespace event {
struct Line {
  Stream stream;
  std::string text;  // without its line feed and one carriage return before it
};
struct ReadError {
  Stream stream;
  std::string text;
};
struct StreamEnd {
  Stream stream;
};
struct Exit {
  std::expected<ExitStatus, std::string> status;
};
// The wait given to `next` passed with nothing to report.
struct Quiet {};
}  // namespace event
using Event = std::variant<event::Line, event::ReadError, event::StreamEnd, event::Exit, event::Quiet>;

// Cuts bytes that arrive in pieces into lines; holds at most one partial line
// (and the lines not yet taken) between pieces.
class LineSplitter {
 public:
  // Takes the bytes of one read: `fill` writes at most `most` bytes at the given
  // place and answers how many it wrote (none on failure).
  template <typename Fill>
  void read(std::size_t most, Fill&& fill) {
    drop_taken();
    const std::size_t kept = pending_.size();
    pending_.resize(kept + most);
    pending_.resize(kept + std::min(most, fill(pending_.data() + kept)));
  }
  void append(std::string_view bytes);
  // The next whole line without its line feed and one carriage return before it;
  // at the end of the input also the last piece that has no line feed.
  std::optional<std::string_view> next(bool at_end);
  void clear();

 private:
  void drop_taken();
  std::string pending_;
  std::size_t taken_ = 0;  // bytes at the front of `pending_` already handed out
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Waits for whichever comes first of: a whole line on a piped stream, the end
  // of (or a read error on) a stream, and the child's exit. Lines already
  // waiting are taken before the exit, the two streams in no fixed order. After
  // the Exit event the child is gone; calling again yields the same Exit.
  Event next();
  // The same, but gives up after `wait` with Quiet.
  Event next(std::chrono::milliseconds wait);

  // Waits for the exit, dropping whatever the piped streams carry.
  std::expected<ExitStatus, std::string> wait();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend std::expected<Child, std::string> spawn(const Command& command);
};

// Starts the program; "program not found" when no such program exists, else the
// system's error text.
std::expected<Child, std::string> spawn(const Command& command);

}  // namespace qvx::process
