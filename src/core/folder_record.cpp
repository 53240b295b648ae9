/*
 * Writes the folder record under its mutex: a start records its folder and takes a new ticket, and
 * resync_done writes only for the newest ticket.
 */
#include "core/folder_record.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/text.hpp"

namespace qvx::folder {

std::expected<std::uint64_t, std::string> SyncFolderRecord::Start::record(const PreparedFolder& folder) {
  // The record keeps its own duplicate, so the folder stays open after the engine closes its
  // descriptor.
  UniqueFd held(::fcntl(folder.held.get(), F_DUPFD_CLOEXEC, 0));
  if (!held) return std::unexpected(text::os_error_text(errno));
  if (auto written = record_synced_folder(folder.identity, folder.begin_with_resync); !written) {
    return std::unexpected(written.error());
  }
  record_.recorded_folder_ = std::move(held);
  // The ticket advances only after a successful write, so a failed start leaves the previous
  // engine's ticket current.
  return ++record_.last_ticket_;
}

std::expected<void, std::string> SyncFolderRecord::resync_done(std::uint64_t ticket, const FolderIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (ticket != last_ticket_) return {};
  return record_synced_folder(identity, false);
}

}  // namespace qvx::folder
