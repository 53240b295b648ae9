#include "core/bisync_pair_names.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/bisync_listings.hpp"
#include "core/text.hpp"

namespace qvx::rclone_manager {

namespace fs = std::filesystem;

namespace {

// rclone's name for one path: trimmed of slashes and backslashes, with what
// cannot stand in a file name (ASCII blanks, slashes, backslashes, ':', '?',
// '*') made '_'.
std::string canonical(std::string_view path) {
  const auto first = path.find_first_not_of("\\/");
  if (first == std::string_view::npos) return {};
  path = path.substr(first, path.find_last_not_of("\\/") - first + 1);
  std::string name;
  for (const char c : path) {
    static constexpr std::string_view replaced = "\t\n\f\r \\/:?*";
    name += replaced.find(c) == std::string_view::npos ? c : '_';
  }
  return name;
}

// rclone drops the first "{...}" of a name: the mark it gives a remote whose
// settings a flag overrides.
std::string without_first_braces(std::string name) {
  const auto open = name.find('{');
  const auto close = name.find('}');
  if (open != std::string::npos && close != std::string::npos && close > open) name.erase(open, close - open + 1);
  return name;
}

// rclone takes the local path it is given as it shows names: control
// characters as the symbols for them (U+2401-U+241F, U+2421 for DEL), and a
// quote mark that could be read as its own escape (U+201B) doubled.
std::string as_rclone_shows_it(std::string_view path) {
  static constexpr std::string_view quote = "\u201b";
  std::string shown;
  for (std::size_t at = 0; at < path.size(); ++at) {
    const auto c = static_cast<unsigned char>(path[at]);
    if ((c > 0 && c < 0x20) || c == 0x7f) {
      text::append_utf8(shown, c == 0x7f ? 0x2421 : 0x2400 + c);
    } else if (path.substr(at).starts_with(quote)) {
      shown += quote;
      shown += quote;
      at += quote.size() - 1;
    } else {
      shown += path[at];
    }
  }
  return shown;
}

// The files rclone keeps for a pair, after its base name.
constexpr std::array<std::string_view, 9> pair_files = {
    ".path1.lst",     ".path2.lst",     ".path1.lst-old", ".path2.lst-old", ".path1.lst-err",
    ".path2.lst-err", ".path1.lst-new", ".path2.lst-new", ".lck"};

void rename_pair_files(const fs::path& folder, std::string_view from, std::string_view to) {
  for (const auto suffix : pair_files) {
    std::error_code error;
    fs::rename(folder / (std::string(from) + std::string(suffix)), folder / (std::string(to) + std::string(suffix)),
               error);
  }
}

}  // namespace

std::string pinned_folder_path() { return "/proc/self/fd/" + std::to_string(pinned_folder_descriptor); }

std::string remote_path(std::string_view remote_subpath) { return "qvx_cloud:" + std::string(remote_subpath); }

std::string bisync_pair_name(std::string_view local_path, std::string_view remote_subpath) {
  // rclone cleans the local path it is given, so a doubled slash is one.
  std::string local;
  for (const char c : local_path) {
    if (c != '/' || local.empty() || local.back() != '/') local += c;
  }
  return without_first_braces(canonical(as_rclone_shows_it(local))) + ".." + canonical(remote_path(remote_subpath));
}

void BisyncListings::take_over_pair(const std::string& from, const std::string& to) {
  const auto there = [](const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
  };
  const std::string listing = std::string(pair_files.front());
  if (from == to || !there(workdir_ / (from + listing)) || there(workdir_ / (to + listing))) return;
  rename_pair_files(workdir_, from, to);
  // A pass that did not finish is put right from the copies made before it.
  rename_pair_files(saved_, from, to);
}

}  // namespace qvx::rclone_manager
