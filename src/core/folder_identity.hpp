#pragma once
// The sync folder known by what it is, not by its name: a path can come to lead
// to another folder (renamed away and replaced, a link, a mount), and rclone
// syncs whatever the path leads to when it runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/unique_fd.hpp"

namespace qvx::folder {

struct FolderIdentity {
  std::uint64_t device = 0;      // st_dev: the mounted filesystem, as this boot numbers it
  std::uint64_t inode = 0;       // st_ino
  std::uint64_t filesystem = 0;  // the filesystem's own id (statvfs f_fsid), kept from boot to boot
  // When the folder was made (nanoseconds since the epoch; 0 where the
  // filesystem keeps no such time): a folder removed and made again at once
  // often gets the freed inode number back, but never the old birth time.
  std::int64_t born = 0;
  // The mount it was reached through (statx's mount id; 0 where the system
  // gives none): a disk taken out and another put at the same place through
  // the same device can match in all of the above, but is mounted anew. Valid
  // for this boot only, so it is never recorded.
  std::uint64_t mount = 0;
};

// The folder that `path` leads to, links followed. Errors: the system's text
// ("Not a directory (os error 20)" for anything but a folder).
std::expected<FolderIdentity, std::string> identify(const std::filesystem::path& path);
// The folder that the descriptor `folder` is open on.
std::expected<FolderIdentity, std::string> identify_open(int folder);

struct PreparedFolder {
  FolderIdentity identity;
  // The folder, open, for the engine to hold for as long as it lives: a folder
  // removed while it is held keeps its inode, so one made at the path
  // afterwards never gets its inode number, even where no birth time tells
  // the two apart.
  UniqueFd held;
  bool begin_with_resync = false;
  bool recorded = false;  // a record of an earlier start was found
};

// For a new engine: checks the stored text (check_sync_folder), creates the
// folder when it is missing, opens it and takes its identity. The first pass is to be a
// resync when the folder that the listings describe (as recorded in the data
// folder) is another one, when a resync that was owed has not yet succeeded,
// or when the record is there but cannot be read whole; no record (an install
// from before there was one) asks for none. Errors: why the folder is refused,
// or the system's text.
std::expected<PreparedFolder, std::string> prepare_sync_folder(const std::string& path);

// Records, whole, `identity` as the folder that the listings describe, and
// whether a resync is still owed on it. While engines run, only through a
// SyncFolderRecord (folder_record.hpp).
std::expected<void, std::string> record_synced_folder(const FolderIdentity& identity, bool resync_owed);

// Before each pass: opens the folder at `path` and answers the open handle,
// which the pass holds and hands to rclone: rclone looks a path up again when
// it lists, so a folder swapped in at the path after this check would be what
// it syncs. What was opened must pass check_sync_folder, judged by what the
// handle is, and must still be `synced`: the same device, inode, birth time,
// filesystem and mount, and the folder `held` is open on, when it holds one.
// A missing folder is not recreated. When `synced` holds nothing (an engine
// given no folder), the folder is created as needed, `synced` takes its
// identity and `held` the folder. Errors: "The sync folder cannot be used: " + why,
// "The sync folder is missing: " + path, "The sync folder is no longer the
// folder that was set up for syncing: " + path, or the system's text.
std::expected<UniqueFd, std::string> open_folder_for_pass(const std::filesystem::path& path,
                                                          std::optional<FolderIdentity>& synced, UniqueFd& held);

}  // namespace qvx::folder
