#include "core/log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/config.hpp"
#include "core/unique_fd.hpp"

namespace qvx::log {

namespace {

// "[YYYY-MM-DD HH:MM:SS] " of the moment in local time.
std::size_t write_stamp(std::time_t moment, char (&stamp)[32]) {
  std::tm local{};
  localtime_r(&moment, &local);
  stamp[0] = '[';
  const std::size_t length = std::strftime(stamp + 1, sizeof stamp - 3, "%Y-%m-%d %H:%M:%S", &local);
  stamp[length + 1] = ']';
  stamp[length + 2] = ' ';
  return length + 3;
}

// A busy sync pass logs thousands of lines a second: each thread formats the
// stamp once per second and reuses it for the lines of that second.
class StampOfThisSecond {
 public:
  std::string_view at(std::time_t moment) {
    if (moment != moment_ || length_ == 0) {
      length_ = write_stamp(moment, stamp_);
      moment_ = moment;
    }
    return {stamp_, length_};
  }

 private:
  std::time_t moment_ = 0;
  char stamp_[32]{};
  std::size_t length_ = 0;
};

int open_for_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Moves a full log aside as "sync.log.1" (replacing an older one) so that the
// next open starts a new one. `fd` is the log as this writer opened it.
void move_aside(int fd, const std::filesystem::path& path) {
  // Writers that found the same full file take turns: only the first moves it,
  // the others find a new file under the name and leave it (and the one
  // moved aside) alone.
  if (::flock(fd, LOCK_EX) != 0) return;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino) {
    auto aside = path;
    aside += ".1";
    (void)::rename(path.c_str(), aside.c_str());
  }
  (void)::flock(fd, LOCK_UN);
}

}  // namespace

std::string format_line(std::string_view message, std::time_t moment) {
  char stamp[32];
  const std::size_t length = write_stamp(moment, stamp);
  std::string line;
  line.reserve(length + message.size() + 1);
  line.append(stamp, length);
  line += message;
  line += '\n';
  return line;
}

void append(std::string_view message) {
  thread_local StampOfThisSecond stamp;

  const auto path = config::log_location();
  UniqueFd fd(open_for_append(path));
  // The data folder is made only when it is missing, not once per line.
  if (!fd && errno == ENOENT) {
    (void)config::app_data_dir();
    fd = UniqueFd(open_for_append(path));
  }
  if (!fd) return;
  // One write per line, so that lines of two writers never interleave.
  const auto prefix = stamp.at(std::time(nullptr));
  std::string line;
  line.reserve(prefix.size() + message.size() + 1);
  line += prefix;
  line += message;
  line += '\n';
  // Nothing else trims the log: a line that would take it past its limit starts a new one.
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0 &&
      static_cast<std::uint64_t>(info.st_size) + line.size() > size_limit) {
    move_aside(fd.get(), path);
    fd = UniqueFd(open_for_append(path));
    if (!fd) return;
  }
  // The log names the user's files: owner only, also for a log an earlier run left readable.
  (void)::fchmod(fd.get(), 0600);
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace qvx::log
