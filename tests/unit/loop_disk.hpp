#pragma once
// A disk for the length of a test: an ext2 image with 128-byte inodes (its
// filesystem keeps no birth time, as on many USB sticks) attached to a loop
// device and mounted, which can be taken out and another put in at the same
// place through the same device.
#include <sys/mount.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/text.hpp"

namespace qvx::testing {

// Runs a program to its end: its standard output, or why it failed.
inline std::expected<std::string, std::string> run_program(const std::string& program,
                                                           const std::vector<std::string>& args) {
  auto child = process::spawn({.program = program, .args = args, .out = process::Stdio::piped,
                               .err = process::Stdio::piped});
  if (!child) return std::unexpected(program + ": " + child.error());
  std::string out, err;
  for (;;) {
    auto event = child->next();
    if (auto* line = std::get_if<process::event::Line>(&event)) {
      (line->stream == process::Stream::out ? out : err) += line->text + "\n";
    } else if (auto* exit = std::get_if<process::event::Exit>(&event)) {
      if (!exit->status) return std::unexpected(program + ": " + exit->status.error());
      if (!exit->status->success()) return std::unexpected(program + " " + exit->status->text() + ": " + err);
      return out;
    }
  }
}

// An image holding the files of `content`, a folder.
inline std::expected<void, std::string> make_ext2_image(const std::filesystem::path& image,
                                                        const std::filesystem::path& content) {
  auto made = run_program("mkfs.ext2", {"-q", "-F", "-I", "128", "-d", content.string(), image.string(), "4M"});
  if (!made) return std::unexpected(made.error());
  return {};
}

class LoopDisk {
 public:
  LoopDisk(const std::filesystem::path& image, const std::filesystem::path& target) : target_(target) {
    auto device = run_program("losetup", {"--find", "--show", image.string()});
    if (!device) {
      refused = "no loop device: " + device.error();
      return;
    }
    device_ = device->substr(0, device->find('\n'));
    if (auto mounted = mount(); !mounted) refused = mounted.error();
  }
  ~LoopDisk() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    if (!device_.empty()) (void)run_program("losetup", {"-d", device_});
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  explicit operator bool() const { return mounted_; }

  // The disk taken out, and `image` put in at the same place through the same device.
  std::expected<void, std::string> swap_to(const std::filesystem::path& image) {
    if (auto out = unmount(); !out) return out;
    if (auto detached = run_program("losetup", {"-d", device_}); !detached) return std::unexpected(detached.error());
    if (auto attached = run_program("losetup", {device_, image.string()}); !attached) {
      return std::unexpected(attached.error());
    }
    return mount();
  }
  // The same disk taken out and mounted again.
  std::expected<void, std::string> mount_again() {
    if (auto out = unmount(); !out) return out;
    return mount();
  }

  std::string refused;

 private:
  std::expected<void, std::string> mount() {
    if (::mount(device_.c_str(), target_.c_str(), "ext2", 0, nullptr) != 0) {
      return std::unexpected("mounting a loop device was refused: " + text::os_error_text(errno));
    }
    mounted_ = true;
    return {};
  }
  std::expected<void, std::string> unmount() {
    if (::umount2(target_.c_str(), 0) != 0) return std::unexpected("umount: " + text::os_error_text(errno));
    mounted_ = false;
    return {};
  }

  std::filesystem::path target_;
  std::string device_;
  bool mounted_ = false;
};

}  // namespace qvx::testing
