#pragma once
// The sync engine: rclone's configuration, the loop of bisync passes with its
// back-off, resync and pause handling, and the status that the page shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/bisync_listings.hpp"
#include "core/engine_timings.hpp"
#include "core/commands.hpp"
#include "core/folder_identity.hpp"
#include "core/folder_record.hpp"
#include "core/process.hpp"
#include "core/summarize.hpp"

namespace qvx::rclone_manager {

enum class SyncStatus { offline, connecting, syncing, synced, paused, error };

// "offline", "connecting", "syncing", "synced", "paused", "error".
std::string_view status_word(SyncStatus status);

struct SyncState {
  SyncStatus status = SyncStatus::offline;
  std::string last_message = "Not connected";
  std::optional<std::chrono::system_clock::time_point> last_sync_at{};
  std::vector<std::string> recent_activity{};  // newest pass first, at most 25

  bool operator==(const SyncState&) const = default;
};

// The four keys in field order; `last_sync_at` in whole milliseconds since the
// epoch (0 for an earlier time) or null. Dump it compactly.
nlohmann::ordered_json to_json(const SyncState& state);

class RcloneManager {
 public:
  using OnChange = std::function<void(SyncState)>;

  // `folder` is the folder found at `local_path` when the engine was set up: every
  // pass refuses to run on any other (none: the first pass takes it, creating
  // the folder as needed). `begin_with_resync`: the folder is not the one the
  // listings describe, so the first pass must merge rather than compare.
  // `held`: that folder open, kept until the loop ends. `record`: the engine's
  // right to record that the resync owed on the folder has been done (none:
  // it records nothing).
  RcloneManager(std::filesystem::path local_path, std::string remote_subpath, Timings timings = {},
                std::optional<folder::FolderIdentity> folder = std::nullopt, bool begin_with_resync = false,
                UniqueFd held = {}, folder::RecordClaim record = {});
  static std::shared_ptr<RcloneManager> create(std::filesystem::path local_path, std::string remote_subpath,
                                               Timings timings = {},
                                               std::optional<folder::FolderIdentity> folder = std::nullopt,
                                               bool begin_with_resync = false, UniqueFd held = {},
                                               folder::RecordClaim record = {});

  bool begins_with_resync() const { return begin_with_resync_; }

  void set_paused(bool paused);
  bool is_paused() const;
  void stop();  // a pass that is running finishes; the loop ends at its next check

  SyncState state() const;  // a copy taken under the state lock
  void update_state(SyncStatus status, std::string message, const OnChange& on_change);

  // Marks the engine running. Done before the loop's thread starts, so that a
  // stop arriving before the loop has begun still holds.
  void begin();
  // Passes until stopped; `begin` must have been called. Signals its end to a successor.
  void run_loop(const OnChange& on_change);
  // Runs `run_loop` on a thread of its own, holding the engine and the callback
  // until the loop ends. When `after` is given, its loop must have ended before
  // this one's first pass, so two loops never run bisync at once.
  static std::thread spawn_loop(std::shared_ptr<RcloneManager> engine, OnChange on_change,
                                std::shared_ptr<RcloneManager> after = nullptr);

  // One bisync pass: the activity texts made from its output, or the error text.
  std::expected<std::vector<std::string>, std::string> run_one_pass(bool resync);

 private:
  void wait_until_ended() const;
  void mark_ended();
  void publish_success(std::vector<std::string> activity, const OnChange& on_change);

  BisyncListings listings_{bisync_workdir()};
  mutable std::mutex state_mutex_;
  SyncState state_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_ended_{false};
  std::filesystem::path local_path_;
  std::string remote_subpath_;
  Timings timings_;
  // The folder this engine syncs, as the system knows it; touched by passes only.
  std::optional<folder::FolderIdentity> folder_identity_;
  // That folder, open until the loop ends: removed meanwhile, it keeps its
  // inode, so a folder made at its path never passes for it.
  UniqueFd held_folder_;
  folder::RecordClaim record_;
  // The first pass is to be a resync (read by the loop).
  bool begin_with_resync_ = false;
  // The record in the data folder asks every new start for a resync until a
  // pass of this engine has succeeded (or a later start has recorded its
  // folder); touched by passes only.
  bool record_owes_resync_ = false;
  // The file whose conflict copy the last pass could not make for its long
  // name; set by passes, read by the loop.
  std::optional<std::string> conflict_name_too_long_{};
};

// The arguments of one bisync pass, its listings kept in `workdir`; "--resync" comes last when asked for.
// `local_path` is what rclone is to reach the folder by (the engine gives it the folder held open).
std::vector<std::string> bisync_arguments(const std::filesystem::path& config_path,
                                          const std::filesystem::path& local_path, std::string_view remote_subpath,
                                          const std::filesystem::path& workdir, bool resync);

// "rclone" beside the running program when something is there, else the bare
// name, looked up on the search path when it is started.
std::filesystem::path rclone_binary();
// A command for the program that opens no window and outlives its handle.
process::Command new_hidden_command(const std::filesystem::path& program);

// Writes "rclone.conf" for the remote "qvx_cloud" with the obscured password.
std::expected<void, std::string> configure_remote(std::string_view endpoint, std::string_view user,
                                                  std::string_view password);

// Command bodies.
nlohmann::ordered_json get_sync_status(commands::AppState& state);
void pause_sync(commands::AppState& state);
void resume_sync(commands::AppState& state);
std::expected<void, std::string> start_sync(const App& app, commands::AppState& state, const std::string& user,
                                            const std::string& password);

}  // namespace qvx::rclone_manager
