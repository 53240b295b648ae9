#pragma once
// Replacing the program's executable with a downloaded release: the download
// waits in a file beside the executable (same folder, so the final step is one
// rename), and takes the executable's place whole or not at all.
#include <expected>
#include <filesystem>
#include <string>

#include "core/unique_fd.hpp"

namespace qvx::updater {

// Fails with a text that says so when the folder that holds `executable` cannot
// be written by this process (as a system-wide install owned by the package
// manager cannot), so that nothing is downloaded or changed there.
std::expected<void, std::string> check_writable_folder(const std::filesystem::path& executable);

// A new file beside the executable, removed when let go unless it was installed.
class StagedFile {
 public:
  static std::expected<StagedFile, std::string> create(const std::filesystem::path& executable);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to disk, gives it the executable's mode and renames it
  // over the executable; the old file stays in place on any failure.
  std::expected<void, std::string> install() &&;

 private:
  StagedFile(UniqueFd fd, std::filesystem::path path, std::filesystem::path executable);
  void discard();

  UniqueFd fd_;
  std::filesystem::path path_;
  std::filesystem::path executable_;
};

}  // namespace qvx::updater
