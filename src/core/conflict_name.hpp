#pragma once
// A file changed on both sides is kept twice, each copy renamed with an ending
// (".conflict1" here): a name already near the filesystem's limit leaves no
// room for it, rclone's rename fails, and so does every pass after until the
// user gives the file a shorter name. rclone says so only in a critical error.
#include <optional>
#include <string>

#include "core/rclone_log_record.hpp"

namespace qvx::rclone_manager {

// The name (within the sync folder, as rclone shows it) of the file whose
// conflict copy could not be made here for a name too long, when the record
// is rclone's critical error about it. `folder` is the path rclone was given
// for the sync folder.
std::optional<std::string> conflict_name_too_long(const LogRecord& record, std::string_view folder);

// What the activity log and the page say of it.
std::string conflict_name_too_long_error(const std::string& name);
std::string conflict_name_too_long_status(const std::string& name);

}  // namespace qvx::rclone_manager
