#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qvx::files {

// Replaces a file's content with `bytes`: an existing file is opened and cut to
// zero length, never deleted and re-created, so it keeps its identity and marks.
// The error is the system's error text.
std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view bytes);

// As `replace_contents`, but leaves a file that already holds exactly `bytes`
// untouched (its modification time included).
std::expected<void, std::string> ensure_contents(const std::filesystem::path& path, std::string_view bytes);

// As `replace_contents` for a file that only its owner may read or write: a
// file left open to others by an earlier run is closed to them before the new
// bytes go in.
std::expected<void, std::string> replace_owner_only(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file as a whole: the bytes go to a new file beside it, which then
// takes its name, so a reader sees the old content or the new, never a part.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode = 0644);

// Writes all of `bytes` to an open descriptor, or answers the system's error text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path);

}  // namespace qvx::files
