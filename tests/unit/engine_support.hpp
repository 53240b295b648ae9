#pragma once
// Helpers for the sync engine's tests: the scripted rclone stand-in, a trace of
// what the loop did, and the activity log's messages.
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/rclone_manager.hpp"
#include "test_support.hpp"

namespace qvx::testing {

// The rclone the client is made for, which scripts/setup puts into the project.
inline std::filesystem::path real_rclone() { return std::filesystem::path(QVX_SOURCE_DIR) / "deps/rclone/usr/bin/rclone"; }

inline std::filesystem::path engine_fixture(const char* name) {
  return std::filesystem::path(QVX_SOURCE_DIR) / "tests/unit/fixtures/engine" / name;
}

// Puts `program` first on the search path under the name "rclone".
inline void put_rclone_first_on_path(const std::filesystem::path& bin, const std::filesystem::path& program) {
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(program, bin / "rclone", std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(bin / "rclone", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
}

// A shell word that stands for `text` exactly.
inline std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// One of rclone's log records (--use-json-log), written at 2026-12-13 18:27:10 UTC.
inline std::string rclone_record(std::string_view level, std::string_view msg,
                                 std::optional<std::string_view> object = std::nullopt) {
  nlohmann::ordered_json record{{"time", "2026-12-13T18:27:10.5Z"}, {"level", level}, {"msg", msg}};
  if (object) {
    record["object"] = *object;
    record["objectType"] = "*webdav.Object";
  }
  record["source"] = "operations/copy.go:382";
  return record.dump();
}

// The record as the activity log shows it, the clock being on UTC (see use_utc).
inline std::string rclone_shown(std::string_view level, std::string_view msg,
                                std::optional<std::string_view> object = std::nullopt) {
  std::string shown(level);
  for (char& c : shown) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (shown.size() < 6) shown.resize(6, ' ');
  return "2026/12/13 18:27:10 " + shown + ": " + (object ? std::string(*object) + ": " : "") + std::string(msg);
}

// Local time is UTC for this process: rclone's records are shown in local time.
inline void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

struct ScriptedPass {
  std::vector<std::string> out{};
  std::vector<std::string> err{};
  int exit_code = 0;
};

// The stand-in rclone (tests/unit/fixtures/engine/rclone-standin), first on PATH.
class Standin {
 public:
  explicit Standin(const std::filesystem::path& root) : dir(root / "standin") {
    std::filesystem::create_directories(dir);
    ::setenv("QVX_STANDIN_DIR", dir.c_str(), 1);
    put_rclone_first_on_path(root / "standin-bin", engine_fixture("rclone-standin"));
    play_default(ScriptedPass{});
  }

  static std::string script_of(const ScriptedPass& pass) {
    std::string script;
    for (const auto& line : pass.out) script += "printf '%s\\n' " + shell_quoted(line) + "\n";
    for (const auto& line : pass.err) script += "printf '%s\\n' " + shell_quoted(line) + " >&2\n";
    return script + "exit " + std::to_string(pass.exit_code) + "\n";
  }
  void play(int call, const ScriptedPass& pass) { write_file(dir / ("pass" + std::to_string(call)), script_of(pass)); }
  void play(int call, const std::string& script) { write_file(dir / ("pass" + std::to_string(call)), script); }
  void play_default(const ScriptedPass& pass) { write_file(dir / "default", script_of(pass)); }

  // Shell lines for a pass that waits until release() is called.
  std::string held_pass(int exit_code = 0) const {
    return "while [ ! -e " + shell_quoted((dir / "release").string()) + " ]; do sleep 0.01; done\nexit " +
           std::to_string(exit_code) + "\n";
  }
  void release() const { write_file(dir / "release", ""); }

  int calls() const {
    int n = 0;
    while (std::filesystem::exists(dir / ("call" + std::to_string(n + 1)) / "args")) ++n;
    return n;
  }
  std::vector<std::string> args(int call) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / ("call" + std::to_string(call)) / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool overlapped() const { return std::filesystem::exists(dir / "overlap"); }

  std::filesystem::path dir;
};

// Empties the slot (as sign-out does), stops every engine started and waits
// until each loop has let it go; a held stand-in pass is released first.
inline void stop_engines(commands::AppState& state, std::vector<std::weak_ptr<rclone_manager::RcloneManager>>& started,
                         const std::optional<Standin>& standin) {
  if (standin) standin->release();
  *state.sync_manager.lock() = nullptr;
  for (const auto& weak : started) {
    if (auto engine = weak.lock()) engine->stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const auto& weak : started) {
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired()) << "a loop did not end";
  }
  started.clear();
}

// What the loop did, in order: "status|message" for every state it published
// and "sleep N" for every wait, N in the product's milliseconds.
class Trace {
 public:
  void add(std::string entry, const rclone_manager::SyncState* state = nullptr) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
      if (state) states_.push_back(*state);
    }
    changed_.notify_all();
  }

  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<rclone_manager::SyncState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

  // Waits (at most 30 s) until `done` holds for the states published so far.
  bool wait_for(const std::function<bool(const std::vector<rclone_manager::SyncState>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(states_); });
  }

  // Timings with the product's numbers that record each wait and sleep only `real`.
  rclone_manager::Timings timings(std::chrono::microseconds real = std::chrono::microseconds(0)) {
    rclone_manager::Timings timings;
    timings.sleep = [this, real](std::chrono::milliseconds nominal) {
      add("sleep " + std::to_string(nominal.count()));
      if (real.count() > 0) std::this_thread::sleep_for(real);
    };
    return timings;
  }

  rclone_manager::RcloneManager::OnChange on_change(std::function<void(const rclone_manager::SyncState&)> also = {}) {
    return [this, also](rclone_manager::SyncState state) {
      add(std::string(rclone_manager::status_word(state.status)) + "|" + state.last_message, &state);
      if (also) also(state);
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::vector<rclone_manager::SyncState> states_;
};

// The messages of "sync.log", without their timestamps.
inline std::vector<std::string> log_messages() {
  std::vector<std::string> messages;
  std::istringstream in(read_file(config::log_path()));
  for (std::string line; std::getline(in, line);) {
    messages.push_back(line.size() >= 22 ? line.substr(22) : line);  // "[YYYY-MM-DD HH:MM:SS] "
  }
  return messages;
}

inline int file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

}  // namespace qvx::testing
