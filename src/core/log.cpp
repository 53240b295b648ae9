#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.hpp"
#include "core/unique_fd.hpp"

namespace qvx::log {

std::string format_line(std::string_view message, std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(length + message.size() + 4);
  line += '[';
  line.append(stamp, length);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

void append(std::string_view message) {
  UniqueFd fd(::open(config::log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return;
  // The log names the user's files: owner only, also for a log an earlier run left readable.
  (void)::fchmod(fd.get(), 0600);
  // One write per line, so that lines of two writers never interleave.
  const std::string line = format_line(message, std::time(nullptr));
  (void)!::write(fd.get(), line.data(), line.size());
}

}  // namespace qvx::log
