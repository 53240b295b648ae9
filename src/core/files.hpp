#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::files {

// Replaces a file's content with `bytes`: an existing file is opened and cut to
// zero length, never deleted and re-created, so it keeps its identity and marks.
// A symbolic link in the file's place is not followed but fails ("Too many
// levels of symbolic links"), as anything else that is not a plain file fails
// without waiting. The error is the system's error text.
std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view bytes);

// As `replace_contents`, but leaves a file that already holds exactly `bytes`
// untouched (its modification time included).
std::expected<void, std::string> ensure_contents(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file as a whole: the bytes go to a new file beside it (created
// owner-only, given `mode` once complete), which is flushed to disk and then
// takes its name. A reader sees the old content or the new, never a part; of
// two writers at once, one's whole record wins; after a crash the old file or
// the new one is there.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode = 0644);

// Writes all of `bytes` to an open descriptor, or answers the system's error text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

}  // namespace qvx::files
