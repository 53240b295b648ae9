#pragma once
// A small disk for the length of a test: a size-limited tmpfs mounted over a
// folder, which a test can fill to the last byte and free again.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::testing {

class SmallDisk {
 public:
  // Mounts a disk of `megabytes` at `folder` (created as needed); `refused` says why when the system would not.
  SmallDisk(const std::filesystem::path& folder, int megabytes) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("qvx-small-disk", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      refused = "mounting a small disk was refused: " + text::os_error_text(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  explicit operator bool() const { return mounted_; }

  // Takes every byte left, as the user's own copy of something large would.
  void fill() {
    UniqueFd fd(::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    const std::string block(64 * 1024, 'f');
    while (fd && ::write(fd.get(), block.data(), block.size()) > 0) {
    }
    for (std::size_t size = block.size() / 2; fd && size > 0; size /= 2) {
      while (::write(fd.get(), block.data(), size) > 0) {
      }
    }
  }
  void free() { std::filesystem::remove(folder_ / "filler"); }

  std::string refused;

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

}  // namespace qvx::testing
