#include "core/folder_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

#include "core/config.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"

namespace qvx::folder {

namespace {

constexpr std::string_view record_name = "sync-folder-identity";
constexpr std::string_view resync_owed_line = "resync owed";

// The folder that the listings describe, as recorded by the last start.
struct Record {
  std::uint64_t filesystem = 0;
  std::uint64_t inode = 0;
  std::int64_t born = 0;
  bool resync_owed = false;
};

std::filesystem::path record_path() { return config::app_data_dir() / record_name; }

template <typename Number>
std::optional<Number> number(std::string_view text) {
  Number value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

enum class RecordTrouble { missing, damaged };

// "FILESYSTEM INODE BORN\n", then "resync owed\n" while one is. Anything else,
// or a record that is there but cannot be read, is damaged.
std::expected<Record, RecordTrouble> read_record() {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(record_path(), error))) {
    return std::unexpected(RecordTrouble::missing);
  }
  const auto damaged = std::unexpected(RecordTrouble::damaged);
  const auto text = files::read_all(record_path());
  if (!text) return damaged;
  std::string_view rest = *text;
  const auto line_end = rest.find('\n');
  if (line_end == std::string_view::npos) return damaged;
  std::string_view first = rest.substr(0, line_end);
  rest.remove_prefix(line_end + 1);
  const auto field = [&first]() {
    const auto blank = first.find(' ');
    const auto taken = first.substr(0, blank);
    first.remove_prefix(blank == std::string_view::npos ? first.size() : blank + 1);
    return taken;
  };
  const auto filesystem = number<std::uint64_t>(field());
  const auto inode = number<std::uint64_t>(field());
  const auto born = number<std::int64_t>(field());
  if (!filesystem || !inode || !born || !first.empty()) return damaged;
  Record record{.filesystem = *filesystem, .inode = *inode, .born = *born};
  if (rest == std::string(resync_owed_line) + "\n") {
    record.resync_owed = true;
  } else if (!rest.empty()) {
    return damaged;
  }
  return record;
}

// What the system says of the thing `path` leads to, or the errno of its refusal.
struct Seen {
  FolderIdentity identity;
  bool folder = false;
};

// A mount's id that is never given again (Linux 6.8 and later; the system's
// headers here predate it). The plain mount id is handed to the next mount
// once freed: a disk mounted again at once often gets it back.
constexpr unsigned int statx_unique_mount_id = 0x4000;

Seen seen_from(const struct statx& info) {
  Seen seen;
  seen.folder = S_ISDIR(info.stx_mode);
  seen.identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  seen.identity.inode = info.stx_ino;
  if ((info.stx_mask & STATX_BTIME) != 0) {
    seen.identity.born = std::int64_t{info.stx_btime.tv_sec} * 1'000'000'000 + info.stx_btime.tv_nsec;
  }
  if ((info.stx_mask & (STATX_MNT_ID | statx_unique_mount_id)) != 0) seen.identity.mount = info.stx_mnt_id;
  return seen;
}

// st_dev of a removable drive or a btrfs subvolume can differ from one boot to
// the next; the filesystem's own id stays. A filesystem that gives none keeps st_dev.
void take_filesystem_id(Seen& seen, int asked, const struct statvfs& filesystem) {
  seen.identity.filesystem = asked == 0 && filesystem.f_fsid != 0 ? filesystem.f_fsid : seen.identity.device;
}

constexpr unsigned int wanted = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID | statx_unique_mount_id;

std::expected<Seen, int> look_at(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, wanted, &info) != 0) return std::unexpected(errno);
  Seen seen = seen_from(info);
  struct statvfs filesystem {};
  take_filesystem_id(seen, ::statvfs(path.c_str(), &filesystem), filesystem);
  return seen;
}

std::expected<Seen, int> look_at_open(int descriptor) {
  struct statx info {};
  if (::statx(descriptor, "", AT_EMPTY_PATH, wanted, &info) != 0) return std::unexpected(errno);
  Seen seen = seen_from(info);
  struct statvfs filesystem {};
  take_filesystem_id(seen, ::fstatvfs(descriptor, &filesystem), filesystem);
  return seen;
}

// Whether `now` is the folder `synced` was. The mount id is compared only when
// both were seen in this boot and the system gave one.
bool same_folder(const FolderIdentity& synced, const FolderIdentity& now) {
  return now.device == synced.device && now.inode == synced.inode && now.born == synced.born &&
         now.filesystem == synced.filesystem && (synced.mount == 0 || now.mount == 0 || now.mount == synced.mount);
}

// Whether two descriptors are open on the same folder.
bool same_inode(int one, int other) {
  struct stat first {}, second {};
  return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::expected<FolderIdentity, std::string> identify(const std::filesystem::path& path) {
  const auto seen = look_at(path);
  if (!seen) return std::unexpected(text::os_error_text(seen.error()));
  if (!seen->folder) return std::unexpected(text::os_error_text(ENOTDIR));
  return seen->identity;
}

std::expected<FolderIdentity, std::string> identify_open(int folder) {
  const auto seen = look_at_open(folder);
  if (!seen) return std::unexpected(text::os_error_text(seen.error()));
  if (!seen->folder) return std::unexpected(text::os_error_text(ENOTDIR));
  return seen->identity;
}

std::expected<PreparedFolder, std::string> prepare_sync_folder(const std::string& path) {
  if (auto allowed = check_sync_folder(path); !allowed) return std::unexpected(allowed.error());
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(text::os_error_text(error.value()));
  UniqueFd held(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return std::unexpected(text::os_error_text(errno));
  auto identity = identify_open(held.get());
  if (!identity) return std::unexpected(identity.error());
  // A folder swapped in since the last start has none of the files the listings
  // name: a normal pass would take them for deleted here and delete them on the
  // server. A resync merges both sides and deletes nothing. A record that
  // cannot be read whole may have named any folder, this one or another.
  const auto record = read_record();
  const bool recorded = record || record.error() == RecordTrouble::damaged;
  const bool other_folder = record ? record->filesystem != identity->filesystem || record->inode != identity->inode ||
                                         record->born != identity->born
                                   : recorded;
  return PreparedFolder{.identity = *identity,
                        .held = std::move(held),
                        .begin_with_resync = other_folder || (record && record->resync_owed),
                        .recorded = recorded};
}

std::expected<void, std::string> record_synced_folder(const FolderIdentity& identity, bool resync_owed) {
  std::string text = std::to_string(identity.filesystem) + " " + std::to_string(identity.inode) + " " +
                     std::to_string(identity.born) + "\n";
  if (resync_owed) text += std::string(resync_owed_line) + "\n";
  return files::write_atomically(record_path(), text, 0600);
}

std::expected<UniqueFd, std::string> open_folder_for_pass(const std::filesystem::path& path,
                                                          std::optional<FolderIdentity>& synced, UniqueFd& held) {
  // By the path first: a refused folder that does not exist yet is not created.
  if (auto allowed = check_sync_folder(path.string()); !allowed) {
    return std::unexpected("The sync folder cannot be used: " + allowed.error());
  }
  if (!synced) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return std::unexpected(text::os_error_text(error.value()));
  }
  // Recreated, the folder would be an empty one that the listings take for a
  // folder whose files were all deleted.
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    const int refusal = errno;
    const auto seen = look_at(path);
    if (seen && !seen->folder) {
      return std::unexpected("The sync folder is no longer the folder that was set up for syncing: " +
                             text::path_text(path));
    }
    if (refusal == ENOENT || refusal == ENOTDIR) {
      return std::unexpected("The sync folder is missing: " + text::path_text(path));
    }
    return std::unexpected("The sync folder cannot be used: " + text::os_error_text(refusal));
  }
  // From here on only what was opened counts, whatever the path leads to meanwhile.
  if (auto allowed = check_open_sync_folder(folder.get()); !allowed) {
    return std::unexpected("The sync folder cannot be used: " + allowed.error());
  }
  const auto now = identify_open(folder.get());
  if (!now) return std::unexpected("The sync folder cannot be used: " + now.error());
  if (!synced) {
    held = UniqueFd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!held) return std::unexpected("The sync folder cannot be used: " + text::os_error_text(errno));
    synced = *now;
  } else if (!same_folder(*synced, *now) || (held && !same_inode(held.get(), folder.get()))) {
    return std::unexpected("The sync folder is no longer the folder that was set up for syncing: " +
                           text::path_text(path));
  }
  return folder;
}

}  // namespace qvx::folder
