#include "core/rclone_manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "core/bisync_pair_names.hpp"
#include "core/conflict_name.hpp"
#include "core/config.hpp"
#include "core/cut_transfers.hpp"
#include "core/folder.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace qvx::rclone_manager {

namespace {

constexpr std::size_t activity_limit = 25;
constexpr std::size_t stderr_tail_limit = 5;
constexpr std::uint32_t resync_retry_limit = 3;
// How often the log of a running pass is read on: the activity log follows
// rclone closely enough, and a pass costs few wake-ups.
constexpr std::chrono::milliseconds log_read_interval{200};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

constexpr std::string_view listings_missing_error = "Must run --resync to recover (empty prior listing)";

// A server that ignores the modification time sent with an upload reports its
// own upload time instead, which the next pass takes for an edit made there.
// Left until the usual pause, that phantom would undo a deletion or rename
// made meanwhile, or turn the user's next save into a conflict copy; a pass
// run at once absorbs it while the user has had no time to touch the file.
bool may_leave_phantom_edits(const std::vector<std::string>& activity, bool resync) {
  return resync || std::any_of(activity.begin(), activity.end(), [](const std::string& text) {
           return text.starts_with("Added: ") || text.starts_with("Updated: ");
         });
}

bool mentions_network(std::string_view text) {
  return contains(text, "connect") || contains(text, "network") || contains(text, "timed out");
}

}  // namespace

std::vector<std::string> bisync_arguments(const std::filesystem::path& config_path,
                                          const std::filesystem::path& local_path, std::string_view remote_subpath,
                                          const std::filesystem::path& workdir, bool resync) {
  std::vector<std::string> args = {"--config", config_path.string(),
                                   "bisync",   local_path.string(),
                                   remote_path(remote_subpath),
                                   "-v",       "--conflict-resolve=none"};
  // "rclone.conf" names no vendor ("other"), and rclone then knows no
  // modification times on the server: a same-size edit would go unseen on
  // either side and a resync could not tell the newer copy. The vendor given
  // per pass makes rclone send and read them, and leaves the file as it is.
  args.emplace_back("--webdav-vendor=rclone");
  // Folders are the user's data too: an empty one travels, and a removed or
  // renamed one leaves no empty copy behind on the other side.
  args.emplace_back("--create-empty-src-dirs");
  // rclone's own guards stop every pass, for good, when all files changed (one
  // file in the folder, edited) or more than half were deleted (a folder renamed
  // in a small tree): ordinary edits the user cannot get past. Its guard against
  // a side that is empty as a whole (a drive not mounted) stays.
  args.emplace_back("--force");
  // The activity log is plain text, and rclone colours its messages even into a pipe.
  args.emplace_back("--color=NEVER");
  // One record a line, each name and each server's answer inside its own
  // escaped string: nothing a name or a server says can pass for a line of
  // rclone's about a change.
  args.emplace_back("--use-json-log");
  // A download cut short (the machine went down, rclone was killed) leaves its
  // temporary file in the folder; a name of the client's own keeps it from ever
  // being taken for the user's file and uploaded. The next download of the same
  // file takes it over. Only the exact form rclone gives such a file is left
  // out: a user's own file that merely ends the same way syncs.
  args.emplace_back("--partial-suffix=" + std::string(cut_transfers::partial_suffix));
  args.emplace_back("--exclude=" + cut_transfers::exclude_pattern());
  // The folder's dressing is this computer's decoration, not the user's data.
  // Anchored at the top, so a file of the same name deeper down still syncs.
  for (const auto name : folder::dressing_file_names) args.push_back("--exclude=/" + std::string(name));
  // A pass cut short (the client ended, the machine slept) leaves neither a
  // lock that fails every later pass nor listings that only a resync repairs.
  args.emplace_back("--recover");
  args.emplace_back("--max-lock=2m");
  // The listings live in the client's own folder, where the engine puts them
  // right after a pass that did not finish.
  args.emplace_back("--workdir=" + workdir.string());
  if (resync) {
    // A resync never replaces a newer copy with an older one.
    args.emplace_back("--resync-mode=newer");
    args.emplace_back("--resync");
  } else {
    // A normal pass copies only what it found changed, and must copy all of it:
    // the server keeps whole seconds, so an edit of the same size saved within a
    // second of the server's time would otherwise count as equal, be skipped,
    // and be recorded as synced.
    args.emplace_back("--ignore-times");
  }
  return args;
}

std::string_view status_word(SyncStatus status) {
  switch (status) {
    case SyncStatus::offline: return "offline";
    case SyncStatus::connecting: return "connecting";
    case SyncStatus::syncing: return "syncing";
    case SyncStatus::synced: return "synced";
    case SyncStatus::paused: return "paused";
    case SyncStatus::error: return "error";
  }
  return "error";
}

nlohmann::ordered_json to_json(const SyncState& state) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["status"] = status_word(state.status);
  json["last_message"] = state.last_message;
  if (state.last_sync_at) {
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(state.last_sync_at->time_since_epoch()).count();
    json["last_sync_at"] = static_cast<std::uint64_t>(std::max<std::int64_t>(since_epoch, 0));
  } else {
    json["last_sync_at"] = nullptr;
  }
  json["recent_activity"] = state.recent_activity;
  return json;
}

RcloneManager::RcloneManager(std::filesystem::path local_path, std::string remote_subpath, Timings timings,
                             std::optional<folder::FolderIdentity> folder, bool begin_with_resync, UniqueFd held,
                             folder::RecordClaim record)
    : local_path_(std::move(local_path)),
      remote_subpath_(std::move(remote_subpath)),
      timings_(std::move(timings)),
      folder_identity_(folder),
      held_folder_(std::move(held)),
      record_(std::move(record)),
      begin_with_resync_(begin_with_resync),
      record_owes_resync_(begin_with_resync && folder && record_.record) {}

std::shared_ptr<RcloneManager> RcloneManager::create(std::filesystem::path local_path, std::string remote_subpath,
                                                     Timings timings, std::optional<folder::FolderIdentity> folder,
                                                     bool begin_with_resync, UniqueFd held,
                                                     folder::RecordClaim record) {
  return std::make_shared<RcloneManager>(std::move(local_path), std::move(remote_subpath), std::move(timings), folder,
                                         begin_with_resync, std::move(held), std::move(record));
}

void RcloneManager::set_paused(bool paused) { paused_.exchange(paused); }
bool RcloneManager::is_paused() const { return paused_.load(); }
void RcloneManager::stop() { running_.store(false); }
void RcloneManager::begin() { running_.store(true); }

SyncState RcloneManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void RcloneManager::update_state(SyncStatus status, std::string message, const OnChange& on_change) {
  SyncState copy;
  {
    std::lock_guard lock(state_mutex_);
    state_.status = status;
    state_.last_message = std::move(message);
    copy = state_;
  }
  on_change(std::move(copy));
}

void RcloneManager::publish_success(std::vector<std::string> activity, const OnChange& on_change) {
  SyncState copy;
  {
    std::lock_guard lock(state_mutex_);
    state_.status = SyncStatus::synced;
    state_.last_message = "Synced";
    state_.last_sync_at = std::chrono::system_clock::now();
    if (!activity.empty()) {
      auto& recent = state_.recent_activity;
      recent.insert(recent.begin(), std::make_move_iterator(activity.begin()), std::make_move_iterator(activity.end()));
      if (recent.size() > activity_limit) recent.resize(activity_limit);
    }
    copy = state_;
  }
  on_change(std::move(copy));
}

void RcloneManager::wait_until_ended() const { loop_ended_.wait(false); }

void RcloneManager::mark_ended() {
  loop_ended_.store(true);
  loop_ended_.notify_all();
}

std::thread RcloneManager::spawn_loop(std::shared_ptr<RcloneManager> engine, OnChange on_change,
                                      std::shared_ptr<RcloneManager> after) {
  auto* started = engine.get();
  try {
    return std::thread([engine = std::move(engine), on_change = std::move(on_change), after = std::move(after)]() mutable {
      if (after) after->wait_until_ended();
      after.reset();
      engine->run_loop(on_change);
      // Let go of everything before the engine: once it is gone, nothing of the loop remains.
      on_change = nullptr;
      engine.reset();
    });
  } catch (...) {
    // No loop will run: an engine that waits for this one must not wait forever.
    started->mark_ended();
    throw;
  }
}

void RcloneManager::run_loop(const OnChange& on_change) {
  struct EndMark {
    RcloneManager& engine;
    ~EndMark() {
      // No pass will look at the folder again: its disk may go.
      engine.held_folder_.reset();
      engine.mark_ended();
    }
  } end_mark{*this};
  // A resync merges both sides, bringing back deletions and possibly an older
  // copy over a newer edit: only rclone's own request (no listings yet, or
  // listings it cannot trust) leads to one, through the retry below, or a
  // folder that is not the one the listings describe.
  bool needs_resync = begin_with_resync_;
  std::uint32_t failure_count = 0;
  std::uint32_t resync_attempts = 0;
  bool settling = false;  // the pass about to run follows one that uploaded, at once
  // A pass cut short or failed (here, or in an earlier run of the client) can
  // leave a download's temporary file that no later download takes over.
  bool leftovers_possible = true;

  while (running_.load()) {
    if (paused_.load()) {
      update_state(SyncStatus::paused, "Sync paused", on_change);
      timings_.sleep(timings_.paused_wait);
      continue;
    }

    update_state(SyncStatus::syncing, "Syncing...", on_change);
    const bool resync = needs_resync;
    auto outcome = run_one_pass(resync);
    const bool was_settling = std::exchange(settling, false);
    if (outcome) {
      needs_resync = false;
      failure_count = 0;
      resync_attempts = 0;
      // Once only: a server that never keeps a time must not keep the loop from resting.
      settling = !was_settling && may_leave_phantom_edits(*outcome, resync);
      if (leftovers_possible && outcome->empty() && !settling) {
        // Now no transfer of the client's runs, and one whose file was renamed
        // meanwhile would never be taken over. Only in the folder that was
        // synced, whatever its path leads to by now.
        if (auto folder = folder::open_folder_for_pass(local_path_, folder_identity_, held_folder_)) {
          cut_transfers::remove_leftovers(folder->get(), local_path_);
        }
        leftovers_possible = false;
      }
      publish_success(std::move(*outcome), on_change);
      if (settling) continue;
    } else {
      const std::string& error = outcome.error();
      if (error == listings_missing_error && resync_attempts < resync_retry_limit) {
        ++resync_attempts;
        log::append("bisync needs --resync (attempt " + std::to_string(resync_attempts) +
                    "/3) \u2014 retrying after a short pause");
        update_state(SyncStatus::connecting, "Setting up your folder\u2026", on_change);
        for (unsigned k = 0; k < timings_.resync_wait_ticks; ++k) {
          if (!running_.load()) break;
          timings_.sleep(timings_.tick);
        }
        needs_resync = true;
        continue;
      }
      resync_attempts = 0;
      leftovers_possible = true;
      if (failure_count < UINT32_MAX) ++failure_count;
      log::append("bisync pass failed: " + error);
      if (conflict_name_too_long_) {
        // Every pass fails the same way until the user acts: the page says how.
        update_state(SyncStatus::error, conflict_name_too_long_status(*conflict_name_too_long_), on_change);
      } else if (mentions_network(error)) {
        update_state(SyncStatus::offline, "Offline \u2014 will retry", on_change);
      } else {
        update_state(SyncStatus::error, "Sync error \u2014 retrying", on_change);
      }
      // What the failed pass did copy is in the listings now, with the time
      // this side sent; a server that keeps its own time shows it as an edit.
      // As after a good pass, one pass at once takes that time over before the
      // user can touch the file, so a deletion or save made then is not undone.
      settling = !was_settling && listings_.copied();
      if (settling) continue;
    }

    const std::uint64_t extra =
        std::min<std::uint64_t>(std::uint64_t{timings_.failure_ticks} * failure_count, timings_.failure_cap_ticks);
    const std::uint64_t ticks = timings_.pause_ticks + extra;
    for (std::uint64_t k = 0; k < ticks; ++k) {
      if (!running_.load() || paused_.load()) break;
      timings_.sleep(timings_.tick);
    }
  }
}

std::expected<std::vector<std::string>, std::string> RcloneManager::run_one_pass(bool resync) {
  // rclone looks a path up when it lists, not when it starts: given the path, a
  // folder renamed away and replaced (by a link to the home folder, a mount, a
  // new folder) since the last pass, or during this one, is what it would sync.
  // It works through the folder that was checked, held open for the pass; a
  // missing one is not recreated.
  auto folder = folder::open_folder_for_pass(local_path_, folder_identity_, held_folder_);
  if (!folder) return std::unexpected(folder.error());
  // Nothing of the listings is touched, renamed or set aside while the rclone
  // of an earlier pass may still run; that rclone holds the lock until it exits.
  auto lock = listings_.lock_for_pass();
  if (!lock) return std::unexpected(lock.error());
  // Listings named after the folder's path (an install before the folder was
  // handed over open) are this folder's: the record said so at start_sync.
  listings_.carry_over_once();
  listings_.take_over_pair(bisync_pair_name(local_path_.string(), remote_subpath_),
                           bisync_pair_name(pinned_folder_path(), remote_subpath_));

  auto log = listings_.before_pass(*lock, resync, folder->get());
  if (!log) return std::unexpected(log.error());
  auto command = new_hidden_command(rclone_binary());
  command.args =
      bisync_arguments(config::rclone_config_path(), pinned_folder_path(), remote_subpath_, bisync_workdir(), resync);
  command.out = process::Stdio::piped;
  command.descriptors = {{log->for_rclone(), STDERR_FILENO},
                         {folder->get(), pinned_folder_descriptor},
                         {lock->for_rclone(), pass_lock_descriptor}};
  auto child = process::spawn(command);
  if (!child) return std::unexpected("couldn't start sync engine: " + child.error());

  std::vector<std::string> pass_activity;
  std::deque<std::string> stderr_tail;
  bool resync_hint = false;
  conflict_name_too_long_.reset();
  std::optional<std::string> too_long;
  const auto keep_in_tail = [&](std::string line) {
    stderr_tail.push_back(std::move(line));
    if (stderr_tail.size() > stderr_tail_limit) stderr_tail.pop_front();
  };
  const auto take_out_line = [&](const std::string& line) {
    if (auto activity = summarize_line(line)) pass_activity.push_back(std::move(*activity));
    log::append(line);
  };
  // Only rclone's records tell what the pass did; anything else on its
  // standard error (a crash's trace) is shown and changes nothing.
  const auto take_err_line = [&](std::string_view bytes) {
    const auto record = read_log_record(bytes);
    if (!record) {
      if (!text::is_valid_utf8(bytes)) return;
      log::append("[stderr] " + std::string(bytes));
      keep_in_tail(std::string(bytes));
      return;
    }
    listings_.note(*record);
    // Each queued item is logged once more when done, in a record about as long.
    if (announces_work(*record)) log->expect(static_cast<long long>(bytes.size()) + 64);
    if (auto activity = summarize_record(*record)) pass_activity.push_back(std::move(*activity));
    if (listings_.says_listings_are_missing(*record)) resync_hint = true;
    if (auto name = conflict_name_too_long(*record, pinned_folder_path())) too_long = std::move(name);
    for (auto& line : record_lines(*record)) {
      log::append("[stderr] " + line);
      keep_in_tail(std::move(line));
    }
  };
  const auto take_log = [&](bool at_end) {
    log->take(at_end, take_err_line);
    if (auto failure = log->take_claim_failure()) {
      log::append("rclone's log of this pass may be incomplete: couldn't claim room on the disk for it: " + *failure);
    }
  };
  for (;;) {
    process::Event event = child->next(log_read_interval);
    take_log(false);
    if (auto* line = std::get_if<process::event::Line>(&event)) {
      // Standard output: bisync writes nothing there.
      if (line->stream == process::Stream::out) take_out_line(line->text);
      continue;
    }
    auto* exit = std::get_if<process::event::Exit>(&event);
    if (exit == nullptr) continue;  // the end of a stream, a line that is not UTF-8, or a quiet while
    take_log(true);

    if (!exit->status) return std::unexpected(exit->status.error());
    if (exit->status->success()) {
      listings_.after_success();
      // The folder's listings describe it now: a later start need not resync.
      if (record_owes_resync_) record_owes_resync_ = !record_.record->resync_done(record_.ticket, *folder_identity_);
      return pass_activity;
    }
    if (resync_hint) return std::unexpected(std::string(listings_missing_error));
    if (too_long) {
      conflict_name_too_long_ = too_long;
      return std::unexpected(conflict_name_too_long_error(*too_long));
    }
    std::string detail;
    for (const auto& tail_line : stderr_tail) {
      if (!detail.empty()) detail += " | ";
      detail += tail_line;
    }
    if (stderr_tail.empty()) detail = "no error detail captured";
    return std::unexpected("sync engine exited with " + exit->status->text() + ": " + detail);
  }
}

nlohmann::ordered_json get_sync_status(commands::AppState& state) {
  auto slot = state.sync_manager.lock();
  const SyncState copy = *slot ? (*slot)->state() : SyncState{};
  return to_json(copy);
}

void pause_sync(commands::AppState& state) {
  auto slot = state.sync_manager.lock();
  if (*slot) (*slot)->set_paused(true);
}

void resume_sync(commands::AppState& state) {
  auto slot = state.sync_manager.lock();
  if (*slot) (*slot)->set_paused(false);
}

}  // namespace qvx::rclone_manager
