#include "core/cut_transfers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::cut_transfers {

namespace {

constexpr std::size_t hash_digits = 8;

bool is_hash_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void remove_one(int folder_fd, const std::string& name, const std::filesystem::path& shown) {
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0) {
    log::append("removed a cut download's leftover: " + text::path_text(shown));
  } else if (errno != ENOENT) {
    log::append("could not remove a cut download's leftover: " + text::path_text(shown) + ": " +
                text::os_error_text(errno));
  }
}

// Every step below the top goes by descriptor, relative to the folder already
// open, and refuses a link: a folder swapped for a link mid-walk is not entered.
void clean(UniqueFd folder_fd, const std::filesystem::path& shown) {
  Dir dir(::fdopendir(folder_fd.get()));
  if (!dir) return;
  const int fd = folder_fd.release();  // the listing owns it now
  // Removed once the listing is read: a listing that changes under readdir may skip entries.
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      UniqueFd inner(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (inner) clean(std::move(inner), shown / name);
    } else if (S_ISREG(info.st_mode) && is_partial_name(name)) {
      leftovers.emplace_back(name);
    }
  }
  for (const auto& name : leftovers) remove_one(fd, name, shown / name);
}

}  // namespace

bool is_partial_name(std::string_view name) {
  if (!name.ends_with(partial_suffix)) return false;
  name.remove_suffix(partial_suffix.size());
  // At least one byte of the file's own name, then "." and the hash.
  if (name.size() < 1 + 1 + hash_digits) return false;
  const auto hash = name.substr(name.size() - hash_digits);
  return std::all_of(hash.begin(), hash.end(), is_hash_digit) && name[name.size() - hash_digits - 1] == '.';
}

std::string exclude_pattern() {
  // Character classes rather than a {{regexp}}: plain globs read the same in
  // every rclone the client runs with.
  std::string pattern = "?*.";
  for (std::size_t digit = 0; digit < hash_digits; ++digit) pattern += "[0-9a-f]";
  return pattern + std::string(partial_suffix);
}

void remove_leftovers(const std::filesystem::path& folder) {
  // The folder itself is followed if it is a link, as rclone follows it.
  UniqueFd top(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top) clean(std::move(top), folder);
}

void remove_leftovers(int folder_fd, const std::filesystem::path& shown) {
  UniqueFd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (copy) clean(std::move(copy), shown);
}

}  // namespace qvx::cut_transfers
