#pragma once
// The record of the folder that the listings describe, as one run of the
// client keeps it. Every folder's listings carry one name, so only the record
// tells whose they are. A start records its folder for the engine it sets up,
// and from then on only that engine may change the record: an engine it
// replaced may still end a pass on its own folder, but the listings that pass
// leaves are for the new engine to resync, not a base it may be told to trust.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "core/folder_identity.hpp"
#include "core/unique_fd.hpp"

namespace qvx::folder {

class SyncFolderRecord {
 public:
  // A start's hold on the record, from reading it (prepare_sync_folder) until
  // the new engine is in place: no other start and no engine's write comes
  // between, so the engine in place is always the one the record was last
  // written for.
  class Start {
   public:
    // Records `folder` for the start's engine, which alone may change the
    // record from now on: answers the ticket that says so.
    std::expected<std::uint64_t, std::string> record(const PreparedFolder& folder);

   private:
    friend class SyncFolderRecord;
    explicit Start(SyncFolderRecord& record) : record_(record), lock_(record.mutex_) {}
    SyncFolderRecord& record_;
    std::unique_lock<std::mutex> lock_;
  };
  Start begin_start() { return Start(*this); }

  // For the engine given `ticket`: records that no resync is owed on
  // `identity` any more. Once a later start has recorded its folder, nothing
  // is written and nothing ever will be for this ticket (a success).
  std::expected<void, std::string> resync_done(std::uint64_t ticket, const FolderIdentity& identity);

 private:
  std::mutex mutex_;
  std::uint64_t last_ticket_ = 0;
  // The folder last recorded, held open for as long as the client runs, with
  // or without an engine (after a sign-out): removed, its inode number is not
  // handed to a folder made at its path, which the record would take for it.
  UniqueFd recorded_folder_;
};

// An engine's right to change the record.
struct RecordClaim {
  std::shared_ptr<SyncFolderRecord> record;
  std::uint64_t ticket = 0;
};

}  // namespace qvx::folder
