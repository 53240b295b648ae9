#include "platform/desktop_folder.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "platform/folders.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace qvx::platform {

namespace {

using Text = GCharPtr;
using File = GObjectPtr<GFile>;
using Error = GErrorPtr;

constexpr process::ExitStatus succeeded{};

// The absolute, tidied form GTK itself keeps ("." and ".." resolved, no
// trailing separator), so that one folder has exactly one bookmark.
std::string canonical(const char* path) {
  Text absolute(g_canonicalize_filename(path, nullptr));
  return absolute.get();
}

// Where GTK's file choosers and file managers keep the user's bookmarks.
std::expected<std::filesystem::path, std::string> bookmarks_file() {
  const auto config = config_dir();
  if (!config) return std::unexpected("no home folder to keep the bookmarks in");
  return *config / "gtk-3.0" / "bookmarks";
}

// True when one of the bookmark lines ("URI" or "URI label") names `folder`,
// however its URI happens to be escaped.
bool has_bookmark(std::string_view lines, const std::string& folder) {
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    const std::string uri(line.substr(0, line.find(' ')));
    if (uri.empty()) continue;
    Text path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
    if (path && canonical(path.get()) == folder) return true;
  }
  return false;
}

std::expected<std::string, std::string> read_from_start(int fd) {
  std::string content;
  char buffer[8192];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(text::os_error_text(errno));
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
}

}  // namespace

// Linux files have no hidden or system attribute to set; the icon's leading dot
// already hides it from file managers.
StepOutcome hide_file(const std::filesystem::path&) { return succeeded; }

// The folder's icon lives in GIO's metadata store (the gvfs metadata daemon),
// which file managers read. Any GIO failure, an unreachable daemon included, means
// the step could not be carried out, so it reports GIO's text. Permissions are
// never touched: a read-only folder would stop the sync writing into it.
StepOutcome mark_folder_customized(const std::filesystem::path& folder, const std::filesystem::path& icon) {
  const std::string icon_path = canonical(icon.c_str());
  Text icon_uri(g_filename_to_uri(icon_path.c_str(), nullptr, nullptr));
  if (!icon_uri) return std::unexpected("the icon's path cannot be written as a URI");
  File target(g_file_new_for_path(folder.c_str()));
  GError* raw_error = nullptr;
  if (!g_file_set_attribute_string(target.get(), "metadata::custom-icon", icon_uri.get(), G_FILE_QUERY_INFO_NONE,
                                   nullptr, &raw_error)) {
    Error error(raw_error);
    return std::unexpected(error ? std::string(error->message) : std::string("the icon could not be set"));
  }
  return succeeded;
}

// One line with the folder's file:// URI (GLib's escaping, as GTK writes it) is
// appended to the bookmarks file unless the folder is there already; the other
// lines are never rewritten.
StepOutcome pin_folder(const std::filesystem::path& folder) {
  const auto file = bookmarks_file();
  if (!file) return std::unexpected(file.error());
  const std::string target = canonical(folder.c_str());
  Text uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
  if (!uri) return std::unexpected("the folder's path cannot be written as a URI");

  if (g_mkdir_with_parents(file->parent_path().c_str(), 0700) != 0) {
    return std::unexpected(text::os_error_text(errno));
  }
  UniqueFd fd(::open(file->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(text::os_error_text(errno));
  const auto content = read_from_start(fd.get());
  if (!content) return std::unexpected(content.error());
  if (has_bookmark(*content, target)) return succeeded;

  std::string line = (content->empty() || content->back() == '\n') ? "" : "\n";
  line += uri.get();
  line += '\n';
  if (auto written = files::write_all(fd.get(), line); !written) return std::unexpected(written.error());
  return succeeded;
}

}  // namespace qvx::platform
