#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::files {

std::expected<void, std::string> replace_contents(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  return write_all(fd.get(), bytes);
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  auto written = write_all(fd.get(), bytes);
  if (written && (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0)) {
    written = std::unexpected(text::os_error_text(errno));
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(text::os_error_text(errno));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

std::expected<void, std::string> ensure_contents(const std::filesystem::path& path, std::string_view bytes) {
  if (auto current = read_all(path); current && *current == bytes) return {};
  return replace_contents(path, bytes);
}

std::expected<void, std::string> replace_owner_only(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  // Closed to others first and cut only then: a file that cannot be closed keeps its old content.
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(text::os_error_text(errno));
  }
  return write_all(fd.get(), bytes);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

}  // namespace qvx::files
