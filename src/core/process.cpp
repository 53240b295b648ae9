#include "core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace qvx::process {

std::string exit_code_text(std::uint32_t code) {
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(code);
}

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  return exit_code_text(static_cast<std::uint32_t>(code));
}

namespace {

constexpr std::size_t read_buffer_size = 8192;

// Yields the lines of one pipe.
struct LineReader {
  Stream stream;
  UniqueFd fd{};
  LineSplitter lines{};
  bool at_eof = false;
  bool ended = true;

  // A line (or the end) that can be handed out without reading again.
  std::optional<Event> take() {
    if (ended) return std::nullopt;
    if (const auto line = lines.next(at_eof)) return as_line(*line);
    if (!at_eof) return std::nullopt;
    finish();
    return event::StreamEnd{stream};
  }

  // One read of at most the buffer's size; the pipe is known to be ready.
  std::optional<Event> fill() {
    ssize_t got = 0;
    int error = 0;
    lines.read(read_buffer_size, [&](char* place) {
      got = ::read(fd.get(), place, read_buffer_size);
      error = got < 0 ? errno : 0;
      return static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got == 0) {
      at_eof = true;
    } else if (got < 0 && error != EINTR && error != EAGAIN) {
      finish();
      return event::ReadError{stream, text::os_error_text(error)};
    }
    return std::nullopt;
  }

  Event as_line(std::string_view line) {
    if (!text::is_valid_utf8(line)) return event::ReadError{stream, "stream did not contain valid UTF-8"};
    return event::Line{stream, std::string(line)};
  }

  void finish() {
    ended = true;
    fd.reset();
    lines.clear();
  }
};

std::expected<ExitStatus, std::string> reap(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
    if (errno != EINTR) return std::unexpected(text::os_error_text(errno));
  }
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

void write_all_ignoring_errors(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the child closed its input early; it is its business
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

struct Pipe {
  UniqueFd read_end, write_end;
  static std::expected<Pipe, std::string> make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(text::os_error_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  }
};

// RAII wrappers for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

void LineSplitter::append(std::string_view bytes) {
  drop_taken();
  pending_.append(bytes);
}

std::optional<std::string_view> LineSplitter::next(bool at_end) {
  std::string_view rest = std::string_view(pending_).substr(taken_);
  const auto newline = rest.find('\n');
  if (newline != std::string_view::npos) {
    taken_ += newline + 1;
    rest = rest.substr(0, newline);
  } else if (at_end && !rest.empty()) {
    taken_ = pending_.size();
  } else {
    return std::nullopt;
  }
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return rest;
}

void LineSplitter::clear() {
  pending_.clear();
  taken_ = 0;
}

// Lines handed out go once per read rather than once per line.
void LineSplitter::drop_taken() { pending_.erase(0, std::exchange(taken_, 0)); }

struct Child::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  std::array<LineReader, 2> readers{LineReader{.stream = Stream::out}, LineReader{.stream = Stream::err}};
  std::optional<std::expected<ExitStatus, std::string>> exit;
  std::minstd_rand random{std::random_device{}()};

  std::optional<Event> take_ready_line() {
    // Start at a random stream so neither is always served first.
    const std::size_t first = random() % readers.size();
    for (std::size_t k = 0; k < readers.size(); ++k) {
      if (auto event = readers[(first + k) % readers.size()].take()) return event;
    }
    return std::nullopt;
  }

  // Waits at most `wait` for something to report; none waits without end.
  Event next(std::optional<std::chrono::milliseconds> wait) {
    for (;;) {
      if (exit) return event::Exit{*exit};
      if (auto event = take_ready_line()) return *event;

      std::array<pollfd, 3> fds{};
      std::array<LineReader*, 2> polled{};
      nfds_t count = 0;
      for (auto& reader : readers) {
        if (reader.ended) continue;
        polled[count] = &reader;
        fds[count++] = pollfd{reader.fd.get(), POLLIN, 0};
      }
      const nfds_t pipe_count = count;
      fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
      const int ready = ::poll(fds.data(), count, wait ? static_cast<int>(wait->count()) : -1);
      if (ready == 0) return event::Quiet{};
      if (ready < 0) {
        if (errno == EINTR) continue;
        exit = std::unexpected(text::os_error_text(errno));
        continue;
      }
      bool read_something = false;
      for (nfds_t k = 0; k < pipe_count; ++k) {
        if (fds[k].revents == 0) continue;
        read_something = true;
        if (auto error = polled[k]->fill()) return *error;
      }
      // Output that is already in a pipe is taken before the exit.
      if (read_something || !(fds[pipe_count].revents)) continue;
      exit = reap(pidfd.get());
      pid = -1;
    }
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!state_ || state_->pid < 0 || !state_->pidfd) return;
  // Never killed: a child still running is left to end on its own and reaped
  // then, so it does not linger as a zombie.
  std::thread([pidfd = std::move(state_->pidfd)] { (void)reap(pidfd.get()); }).detach();
}

pid_t Child::pid() const { return state_->pid; }
Event Child::next() { return state_->next(std::nullopt); }
Event Child::next(std::chrono::milliseconds wait) { return state_->next(wait); }

std::expected<ExitStatus, std::string> Child::wait() {
  for (;;) {
    Event event = state_->next(std::nullopt);
    if (auto* exit = std::get_if<event::Exit>(&event)) return exit->status;
  }
}

std::expected<Child, std::string> spawn(const Command& command) {
  // A child that closes its input early must not end the client with SIGPIPE.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  FileActions actions;
  std::optional<Pipe> input, out, err;
  if (command.input) {
    auto pipe = Pipe::make();
    if (!pipe) return std::unexpected(pipe.error());
    input = std::move(*pipe);
    posix_spawn_file_actions_adddup2(&actions.value, input->read_end.get(), STDIN_FILENO);
  }
  const auto connect = [&](Stdio mode, int target, std::optional<Pipe>& pipe) -> std::expected<void, std::string> {
    if (mode == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_WRONLY, 0);
    } else if (mode == Stdio::piped) {
      auto made = Pipe::make();
      if (!made) return std::unexpected(made.error());
      pipe = std::move(*made);
      posix_spawn_file_actions_adddup2(&actions.value, pipe->write_end.get(), target);
    }
    return {};
  };
  if (auto connected = connect(command.out, STDOUT_FILENO, out); !connected) return std::unexpected(connected.error());
  if (auto connected = connect(command.err, STDERR_FILENO, err); !connected) return std::unexpected(connected.error());
  // Each handed-down descriptor goes through a copy above every number a child
  // is given, so that no dup2 lands on a descriptor another one still needs,
  // and none is its own target (which would keep it closed on exec).
  std::vector<UniqueFd> handed_down;
  for (const auto& [here, there] : command.descriptors) {
    UniqueFd copy(::fcntl(here, F_DUPFD_CLOEXEC, 64));
    if (!copy) return std::unexpected(text::os_error_text(errno));
    posix_spawn_file_actions_adddup2(&actions.value, copy.get(), there);
    handed_down.push_back(std::move(copy));
  }

  // The child starts with default signal handling and nothing blocked, whatever
  // this thread has set up for itself.
  SpawnAttributes attributes;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  posix_spawnattr_setsigmask(&attributes.value, &empty);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = command.program.find('/') == std::string::npos;
  const int failed = search_path ? posix_spawnp(&pid, argv[0], &actions.value, &attributes.value, argv.data(), environ)
                                 : posix_spawn(&pid, argv[0], &actions.value, &attributes.value, argv.data(), environ);
  if (failed != 0) {
    if (failed == ENOENT) return std::unexpected(std::string("program not found"));
    return std::unexpected(text::os_error_text(failed));
  }

  auto state = std::make_unique<Child::State>();
  state->pid = pid;
  state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!state->pidfd) {
    const int error = errno;
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return std::unexpected(text::os_error_text(error));
  }
  if (out) {
    state->readers[0].fd = std::move(out->read_end);
    state->readers[0].ended = false;
  }
  if (err) {
    state->readers[1].fd = std::move(err->read_end);
    state->readers[1].ended = false;
  }
  // Our copies of the child's ends go now, so end of output is seen when the child closes them.
  out.reset();
  err.reset();
  if (input) {
    input->read_end.reset();
    write_all_ignoring_errors(input->write_end.get(), *command.input);
  }
  return Child(std::move(state));
}

}  // namespace qvx::process
