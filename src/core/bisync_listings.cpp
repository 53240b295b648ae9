#include "core/bisync_listings.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/rclone_log_record.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::rclone_manager {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view listing1_suffix = ".path1.lst";
constexpr std::string_view listing2_suffix = ".path2.lst";

// The file the pass's rclone writes its log to, set aside with the listings.
constexpr std::string_view pass_log_name = "rclone.log";
// Where the log goes of a pass that meets the lock of an earlier start's
// rclone: that rclone's own log stays as it is.
constexpr std::string_view held_log_suffix = "-held-pass.log";
// The lock of the pass, beside the working folder: in the data folder even
// before the working folder is made.
constexpr std::string_view pass_lock_suffix = ".lock";

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The base of a pair's listing file: "BASE.path1.lst" gives "BASE".
std::optional<std::string> pair_of_listing(const fs::path& file) {
  const std::string name = file.filename().string();
  if (!name.ends_with(listing1_suffix)) return std::nullopt;
  return name.substr(0, name.size() - listing1_suffix.size());
}

bool is_there(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

void remove_quietly(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
}

// rclone writes each name in a listing as Go quotes it; the journal holds
// names as rclone's log lines show them, unquoted.
std::optional<std::string> unquoted(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string name;
  const auto hex_value = [](std::string_view digits) -> std::optional<unsigned long> {
    unsigned long value = 0;
    for (char c : digits) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
  };
  for (std::size_t at = 0; at < quoted.size(); ++at) {
    const char c = quoted[at];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      name += c;
      continue;
    }
    if (++at == quoted.size()) return std::nullopt;
    const char escape = quoted[at];
    static constexpr std::string_view simple_from = "abfnrtv\\\"'";
    static constexpr std::string_view simple_to = "\a\b\f\n\r\t\v\\\"'";
    if (const auto k = simple_from.find(escape); k != std::string_view::npos) {
      name += simple_to[k];
      continue;
    }
    const std::size_t width = escape == 'x' ? 2 : escape == 'u' ? 4 : escape == 'U' ? 8 : 0;
    if (width == 0 || at + width >= quoted.size()) return std::nullopt;
    const auto value = hex_value(quoted.substr(at + 1, width));
    if (!value) return std::nullopt;
    if (escape == 'x') {
      name += static_cast<char>(*value);
    } else {
      text::append_utf8(name, static_cast<std::uint32_t>(std::min<unsigned long>(*value, 0x10FFFF)));
    }
    at += width;
  }
  return name;
}

// A name as rclone's listings quote it (Go's quoting): rclone reads back any
// UTF-8 between the quotes, so only what quoting requires is escaped.
std::string quoted(std::string_view name) {
  std::string text = "\"";
  const auto hex = [&text](unsigned char byte) {
    static constexpr char digits[] = "0123456789abcdef";
    text += "\\x";
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  };
  static constexpr std::string_view simple_from = "\a\b\f\n\r\t\v\\\"";
  static constexpr std::string_view simple_to = "abfnrtv\\\"";
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = static_cast<unsigned char>(name[at]);
    if (const auto k = simple_from.find(name[at]); k != std::string_view::npos) {
      text += '\\';
      text += simple_to[k];
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      hex(byte);
      ++at;
    } else if (byte < 0x80) {
      text += name[at++];
    } else {
      std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length == 1 || at + length > name.size() || !text::is_valid_utf8(name.substr(at, length))) {
        hex(byte);
        ++at;
      } else {
        text += name.substr(at, length);
        at += length;
      }
    }
  }
  return text + "\"";
}

// One side's listing: its header lines as they were, and each entry's line by name.
struct Listing {
  std::vector<std::string> header;
  std::map<std::string, std::string> entries;
  std::vector<std::string> unread;  // entries whose name could not be read: kept as they are
};

std::optional<Listing> read_listing(const fs::path& path) {
  auto text = files::read_all(path);
  if (!text) return std::nullopt;
  Listing listing;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (line.front() == '#') {
      listing.header.push_back(line);
      continue;
    }
    // No field before the name holds a quote: the name runs from the first to the end.
    const auto quote = line.find('"');
    auto name = quote == std::string::npos ? std::nullopt : unquoted(std::string_view(line).substr(quote));
    if (name) {
      listing.entries[*name] = line;
    } else {
      listing.unread.push_back(line);
    }
  }
  return listing;
}

std::string listing_text(const Listing& listing) {
  std::string text;
  for (const auto& line : listing.header) text += line + "\n";
  for (const auto& [name, line] : listing.entries) text += line + "\n";
  for (const auto& line : listing.unread) text += line + "\n";
  return text;
}

// An entry's line under another name: its fields stay as they are.
std::string renamed(const std::string& line, std::string_view name) {
  return line.substr(0, line.find('"')) + quoted(name);
}

// The name under which `listing` holds the entry that a record's `name` means.
// rclone's JSON log shows each byte of a name that is not UTF-8 as U+FFFD: such
// a name is known when exactly one entry reads so.
std::optional<std::string> entry_name(const Listing& listing, const std::string& name) {
  if (listing.entries.contains(name)) return name;
  if (name.find(replacement_character) == std::string::npos) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [entry, line] : listing.entries) {
    if (text::is_valid_utf8(entry) || as_in_json_log(entry) != name) continue;
    if (found) return std::nullopt;  // two names read the same: neither is known
    found = entry;
  }
  return found;
}

// Whether the folder `name` inside the sync folder is there, seen through the folder's handle.
std::optional<bool> folder_there(int sync_folder, const std::string& name) {
  if (sync_folder < 0 || name.empty() || name.front() == '/') return std::nullopt;
  struct stat info {};
  if (::fstatat(sync_folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return S_ISDIR(info.st_mode);
  if (errno == ENOENT) return false;
  return std::nullopt;
}

// Brings a pair's base up to date with what a pass that did not finish did,
// as a successful pass would have: both sides of a name the pass made the same
// take its entries from the listings of the pass's start (`start1`, `start2`),
// as changed by the pass itself, so that it does not look new (and come back
// after a deletion) or changed on both sides (a conflict). `sync_folder` is
// this computer's side, where a folder the pass only said it would make or
// remove is looked for; on the server such a change is left for the next pass
// to find, which at worst brings back an empty folder.
void record_changes(Listing& base1, Listing& base2, Listing start1, Listing start2,
                    const std::vector<PassChange>& changes, int sync_folder) {
  const auto side = [&](char which) -> Listing& { return which == '1' ? start1 : start2; };
  const auto base = [&](char which) -> Listing& { return which == '1' ? base1 : base2; };
  const auto copy_across = [&](char to, const std::string& name, const std::string& target) {
    const char from = to == '1' ? '2' : '1';
    const auto found = side(from).entries.find(name);
    if (found == side(from).entries.end()) return;
    const std::string entry = target == name ? found->second : renamed(found->second, target);
    side(to).entries[target] = entry;
    base1.entries[target] = entry;
    base2.entries[target] = entry;
  };
  const auto remove_everywhere = [&](char from, const std::string& name) {
    side(from).entries.erase(name);
    base1.entries.erase(name);
    base2.entries.erase(name);
  };
  for (const auto& change : changes) {
    switch (change.kind) {
      case PassChange::Kind::copied: {
        const char from = change.side == '1' ? '2' : '1';
        const auto name = entry_name(side(from), change.name);
        if (!name) break;
        if (change.new_name.empty()) {
          copy_across(change.side, *name, *name);
        } else if (change.new_name.find(replacement_character) == std::string::npos) {
          copy_across(change.side, *name, change.new_name);
        }
        break;
      }
      case PassChange::Kind::deleted:
        if (const auto name = entry_name(side(change.side), change.name)) remove_everywhere(change.side, *name);
        break;
      case PassChange::Kind::moved: {
        // Only that side has the new name until a copy takes it across: the
        // next pass then sees it as new there, which it is.
        auto& moved_on = side(change.side).entries;
        const auto name = entry_name(side(change.side), change.name);
        // rclone names a conflict's copy after the file: the same bytes, with its ending.
        if (!name || !change.new_name.starts_with(change.name)) break;
        const std::string new_name = *name + change.new_name.substr(change.name.size());
        const auto found = moved_on.find(*name);
        const std::string entry = renamed(found->second, new_name);
        moved_on.erase(found);
        moved_on[new_name] = entry;
        base(change.side).entries.erase(*name);
        break;
      }
      case PassChange::Kind::equal: {
        const auto one = entry_name(start1, change.name), two = entry_name(start2, change.name);
        if (!one || !two || *one != *two) break;
        base1.entries[*one] = start1.entries[*one];
        base2.entries[*two] = start2.entries[*two];
        break;
      }
      case PassChange::Kind::folder_made: {
        // Made here from the server's folder when only the server had it.
        const auto name = entry_name(start2, change.name);
        if (!name || start1.entries.contains(*name) || folder_there(sync_folder, *name) != true) break;
        copy_across('1', *name, *name);
        break;
      }
      case PassChange::Kind::folder_removed: {
        // Removed here when only this side still had it.
        const auto name = entry_name(start1, change.name);
        if (!name || start2.entries.contains(*name) || folder_there(sync_folder, *name) != false) break;
        remove_everywhere('1', *name);
        break;
      }
    }
  }
}

// Whether the process is an rclone that still runs: its lock still holds.
bool rclone_runs(long pid) {
  if (pid <= 0 || pid > 0x3FFFFFFF) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto name = files::read_all(fs::path("/proc") / std::to_string(pid) / "comm");
  // Without /proc the process is taken for the rclone it may be.
  return !name || name->starts_with("rclone");
}

// Copies what is left of `from` to `to`, by the kernel where it can (sharing
// the blocks on a filesystem that can): read into this process and written out
// again, two listings of 10,000 files took 10 to 50 ms, mostly in copying and
// in faulting fresh memory in, more than all the rest of the engine's work
// around a pass. Else through a buffer.
std::expected<void, std::string> copy_contents(int from, int to) {
  struct stat info {};
  if (::fstat(from, &info) != 0) return std::unexpected(text::os_error_text(errno));
  // A filesystem whose files the kernel cannot copy may answer "nothing to
  // copy" at once: only the file's size tells that from its end.
  for (off_t copied = 0; copied < info.st_size;) {
    const auto left = static_cast<std::size_t>(info.st_size - copied);
    const ssize_t got = ::copy_file_range(from, nullptr, to, nullptr, left, 0);
    if (got > 0) {
      copied += got;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
      return std::unexpected(text::os_error_text(errno));
    }
    break;
  }
  // Whatever the kernel did not copy, and anything written since the size was
  // taken, goes on from where it left off.
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (auto written = files::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !written) {
      return written;
    }
  }
}

// A copy of `listing` at `copy`, whole or not at all: it is flushed to disk
// under a temporary name and takes its own only then, so a crash at any point
// leaves either no copy under that name or all of it. The folder is not
// flushed here: the caller does that once for every copy.
std::expected<void, std::string> copy_whole(const fs::path& listing, const fs::path& copy) {
  UniqueFd from(::open(listing.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return std::unexpected(text::os_error_text(errno));
  std::string temporary = (copy.parent_path() / ("." + copy.filename().string() + ".XXXXXX")).string();
  UniqueFd to(::mkostemp(temporary.data(), O_CLOEXEC));  // owner-only, as the listings are
  if (!to) return std::unexpected(text::os_error_text(errno));
  auto copied = copy_contents(from.get(), to.get());
  if (copied && ::fsync(to.get()) != 0) copied = std::unexpected(text::os_error_text(errno));
  if (copied && ::rename(temporary.c_str(), copy.c_str()) != 0) copied = std::unexpected(text::os_error_text(errno));
  if (!copied) ::unlink(temporary.c_str());
  return copied;
}

std::expected<PassLog, std::string> start_log(const fs::path& path) {
  auto log = PassLog::start(path);
  if (!log) return std::unexpected("couldn't start the pass's log: " + log.error());
  return log;
}

}  // namespace

fs::path bisync_workdir() { return config::app_data_dir() / "bisync"; }

fs::path rclone_default_workdir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && fs::path(cache).is_absolute()) return fs::path(cache) / "rclone" / "bisync";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "") / ".cache" / "rclone" / "bisync";
}

BisyncListings::BisyncListings(fs::path workdir)
    : workdir_(std::move(workdir)), saved_(workdir_.string() + "-before-pass") {}

void BisyncListings::carry_over_once() {
  if (is_there(workdir_)) return;
  std::error_code error;
  fs::create_directories(workdir_, error);
  if (error) return;  // rclone reports the folder it cannot use
  static constexpr std::array<std::string_view, 6> kept = {".path1.lst",     ".path2.lst",     ".path1.lst-old",
                                                           ".path2.lst-old", ".path1.lst-err", ".path2.lst-err"};
  std::vector<fs::path> carried;
  for (const auto& entry : fs::directory_iterator(rclone_default_workdir(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.find("..qvx_cloud") == std::string::npos) continue;
    for (const auto suffix : kept) {
      if (!name.ends_with(suffix)) continue;
      std::error_code copy_error;
      fs::copy_file(entry.path(), workdir_ / name, fs::copy_options::skip_existing, copy_error);
      if (!copy_error) carried.push_back(entry.path());
    }
  }
  for (const auto& old : carried) remove_quietly(old);
}

void BisyncListings::lift_stale_locks() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(workdir_, error)) {
    if (entry.path().extension() != ".lck") continue;
    // A lock names the rclone that holds it. One whose rclone has ended (the
    // client quit mid-pass, the machine went down) would hold every pass off
    // until it expires, and an expired lock makes rclone distrust the listings
    // and go back to older ones.
    long pid = 0;
    if (auto text = files::read_all(entry.path())) {
      const auto lock = nlohmann::json::parse(*text, nullptr, false);
      if (lock.is_object() && lock.contains("PID") && lock["PID"].is_string()) {
        pid = std::strtol(lock["PID"].get<std::string>().c_str(), nullptr, 10);
      }
    }
    if (!rclone_runs(pid)) remove_quietly(entry.path());
  }
}

bool BisyncListings::says_listings_are_missing(const LogRecord& record) const {
  if (record.level != "error" || record.object) return false;
  // rclone adds lines of advice after its message.
  const std::string_view msg = record.msg;
  const std::string_view text = without_trailing_blanks(msg.substr(0, msg.find('\n')));
  constexpr std::string_view critical = "Bisync critical error: ";
  if (!text.starts_with(critical)) return false;
  const std::string_view error = text.substr(critical.size());
  if (error == "cannot find prior Path1 or Path2 listings, likely due to critical error on prior run") return true;
  // An empty listing of the last pass names its file, which is in the working folder.
  const std::string in_workdir = workdir_.string() + "/";
  for (const std::string_view side : {"Path1", "Path2"}) {
    const std::string lead = "empty prior " + std::string(side) + " listing: " + in_workdir;
    if (error.starts_with(lead) && error.size() > lead.size()) return true;
  }
  return false;
}

bool BisyncListings::held_by_running_rclone() const {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(workdir_, error)) {
    if (entry.path().extension() == ".lck") return true;
  }
  return false;
}

std::expected<void, std::string> BisyncListings::repair(int sync_folder) {
  std::error_code error;
  if (!is_there(saved_)) return {};
  std::vector<PassChange> changes;
  if (auto log = files::read_all(saved_ / pass_log_name)) changes = changes_in_log(*log);
  for (const auto& entry : fs::directory_iterator(saved_, error)) {
    const auto pair = pair_of_listing(entry.path());
    if (!pair) continue;
    const fs::path base = workdir_ / *pair;
    const fs::path current1 = base.string() + std::string(listing1_suffix);
    const fs::path current2 = base.string() + std::string(listing2_suffix);
    const fs::path new1 = current1.string() + "-new", new2 = current2.string() + "-new";
    // rclone leaves its listings of the pass's start ("-new") behind whenever a
    // pass ends after listing both sides without success, and renames the base
    // away after a critical error. Otherwise its listings are sound: untouched,
    // or written by a pass that succeeded.
    if (is_there(current1) && is_there(current2) && !is_there(new1) && !is_there(new2)) continue;
    // Set aside whole or not at all: a pair missing one is left to rclone.
    auto side1 = read_listing(entry.path());
    auto side2 = read_listing(saved_ / (*pair + std::string(listing2_suffix)));
    if (!side1 || !side2) continue;
    // Only one pass has run since the listings were set aside, and only its
    // pair is left unsound: the log's changes are that pair's.
    auto start1 = read_listing(new1), start2 = read_listing(new2);
    if (start1 && start2) record_changes(*side1, *side2, std::move(*start1), std::move(*start2), changes, sync_folder);
    for (const auto& [path, listing] : {std::pair{current1, &*side1}, std::pair{current2, &*side2}}) {
      if (auto written = files::write_atomically(path, listing_text(*listing), 0600); !written) {
        return std::unexpected("couldn't put back the listings of the last good pass: " + written.error());
      }
    }
    for (const auto& left : {new1, new2, fs::path(current1.string() + "-err"), fs::path(current2.string() + "-err")}) {
      remove_quietly(left);
    }
  }
  return {};
}

std::expected<void, std::string> BisyncListings::set_aside() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(workdir_, error)) {
    const auto pair = pair_of_listing(entry.path());
    if (!pair) continue;
    const fs::path second = workdir_ / (*pair + std::string(listing2_suffix));
    if (!is_there(second)) continue;
    for (const auto& listing : {entry.path(), second}) {
      if (auto copied = copy_whole(listing, saved_ / listing.filename()); !copied) {
        return std::unexpected("couldn't set the listings aside: " + copied.error());
      }
    }
  }
  if (error) return std::unexpected("couldn't set the listings aside: " + text::os_error_text(error.value()));
  // The copies' names reach the disk with their folder; until then a crash
  // leaves a pair without them, which is never put back.
  if (UniqueFd folder(::open(saved_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    (void)::fsync(folder.get());
  }
  return {};
}

std::expected<PassLock, std::string> BisyncListings::lock_for_pass() {
  journal_ = PassJournal{};
  copied_ = false;
  return PassLock::take(workdir_.string() + std::string(pass_lock_suffix));
}

std::expected<PassLog, std::string> BisyncListings::before_pass(const PassLock& /*held*/, bool resync,
                                                                int sync_folder) {
  carry_over_once();
  lift_stale_locks();
  // An rclone started by an install that took no lock of the pass still works
  // on these listings: leave them, and the log that tells what it did, to it
  // (this pass meets rclone's own lock and fails).
  if (held_by_running_rclone()) return start_log(workdir_.string() + std::string(held_log_suffix));
  // What the last pass did is in the set-aside listings and its log: both stay
  // until the listings are put right whole, and rclone does not run before.
  if (auto repaired = repair(sync_folder); !repaired) return std::unexpected(repaired.error());
  std::error_code error;
  fs::remove_all(saved_, error);
  fs::create_directories(saved_, error);
  if (error) return std::unexpected("couldn't set the listings aside: " + text::os_error_text(error.value()));
  fs::permissions(saved_, fs::perms::owner_all, error);
  if (!resync) {
    if (auto saved = set_aside(); !saved) {
      // Never put back: a later pass sets them aside anew.
      fs::remove_all(saved_, error);
      return std::unexpected(saved.error());
    }
  }
  auto log = start_log(saved_ / pass_log_name);
  if (!log) fs::remove_all(saved_, error);
  return log;
}

void BisyncListings::note(const LogRecord& record) {
  const auto change = journal_.read(record);
  if (change && change->kind == PassChange::Kind::copied) copied_ = true;
}

void BisyncListings::after_success() {
  std::error_code error;
  fs::remove_all(saved_, error);
}

}  // namespace qvx::rclone_manager
