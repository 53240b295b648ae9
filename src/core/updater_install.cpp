#include "core/updater_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "core/text.hpp"

namespace qvx::updater {

namespace {

std::string cannot_install(std::string_view why) { return "Cannot install the update: " + std::string(why); }

}  // namespace

std::expected<void, std::string> check_writable_folder(const std::filesystem::path& executable) {
  const auto folder = executable.parent_path();
  // The effective ids decide, as they decide the rename itself; a read-only
  // file system answers no even to root.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(cannot_install("the program's folder " + text::path_text(folder) +
                                          " is not writable (an install for the whole system is updated by its "
                                          "package manager)"));
  }
  return {};
}

std::expected<StagedFile, std::string> StagedFile::create(const std::filesystem::path& executable) {
  if (executable.empty()) return std::unexpected(cannot_install("the program's executable is not known"));
  if (auto writable = check_writable_folder(executable); !writable) return std::unexpected(writable.error());
  // Hidden, and named after the program, so a leftover says where it came from.
  std::string pattern = (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(cannot_install(text::os_error_text(errno)));
  return StagedFile(std::move(fd), pattern, executable);
}

StagedFile::StagedFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path executable)
    : fd_(std::move(fd)), path_(std::move(path)), executable_(std::move(executable)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), executable_(std::move(other.executable_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    executable_ = std::move(other.executable_);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  fd_.reset();
}

std::expected<void, std::string> StagedFile::install() && {
  if (auto writable = check_writable_folder(executable_); !writable) return std::unexpected(writable.error());
  struct stat old {};
  if (::stat(executable_.c_str(), &old) != 0) return std::unexpected(cannot_install(text::os_error_text(errno)));
  if (::fchmod(fd_.get(), old.st_mode & 07777) != 0 || ::fsync(fd_.get()) != 0 ||
      ::rename(path_.c_str(), executable_.c_str()) != 0) {
    return std::unexpected(cannot_install(text::os_error_text(errno)));
  }
  path_.clear();  // it is the executable now
  fd_.reset();
  // The rename itself reaches the disk only with its folder.
  if (UniqueFd folder(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    ::fsync(folder.get());
  }
  return {};
}

}  // namespace qvx::updater
