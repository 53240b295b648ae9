/*
 * Reads and writes whole files through POSIX descriptors. The in-place writers open an existing
 * file without following links and cut it to zero length, and `ensure_contents` first reads the
 * file and compares it with the new bytes. `write_atomically` writes a hidden temporary file
 * beside the target, flushes it to disk and renames it over the target. `write_all` and
 * `read_to_end` loop until every byte is written or read.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::files {

namespace {

// Never through a symbolic link: one in the sync folder could point anywhere.
// Never waiting either: a pipe or device in the file's place fails at once.
constexpr int in_place_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A read interrupted by a signal (EINTR) is retried; any other error discards the bytes read so
// far.
std::expected<std::string, std::string> read_to_end(int fd) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, std::string> read_in_place(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | in_place_flags));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  struct stat info {};
  // fstat judges the file actually opened, not whatever the path leads to now; O_NONBLOCK let a
  // pipe open at once, and it is refused here.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(std::string("not a file"));
  return read_to_end(fd.get());
}

}  // namespace

std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | in_place_flags, 0666));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  return write_all(fd.get(), bytes);
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode) {
  // For "/a/b.ini" this gives "/a/.b.ini.XXXXXX"; mkostemp fills in the six X in place, so
  // `temporary` then holds the real name for rename and unlink.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  auto written = write_all(fd.get(), bytes);
  // The mode is set and the data flushed before the rename, so the name never points at a partial
  // or wrongly marked file.
  if (written && (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)) {
    written = std::unexpected(text::os_error_text(errno));
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(text::os_error_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The new name reaches the disk only with its folder.
  if (UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    (void)::fsync(folder.get());
  }
  return written;
}

std::expected<void, std::string> ensure_contents(const std::filesystem::path& path, std::string_view bytes) {
  // Any read failure, such as a missing file, falls through to `replace_contents`, which creates
  // the file or reports its own error.
  if (auto current = read_in_place(path); current && *current == bytes) return {};
  return replace_contents(path, bytes);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    // write may accept fewer bytes than given; the rest goes on the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  // Unlike `read_in_place`, this follows links and accepts any kind of file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  return read_to_end(fd.get());
}

}  // namespace qvx::files
