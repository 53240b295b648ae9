#include "core/folder.hpp"

#include <filesystem>

#include "core/files.hpp"
#include "core/log.hpp"

namespace qvx::folder {

// Defined in the source generated at build time from "icons/icon.ico".
std::string_view embedded_icon();

namespace {

// CRLF line ends, no byte-order mark: the shell's own reader of this file expects that.
constexpr std::string_view desktop_ini =
    "[.ShellClassInfo]\r\n"
    "IconResource=.qvxcloud.ico,0\r\n"
    "IconFile=.qvxcloud.ico\r\n"
    "IconIndex=0\r\n";
static_assert(desktop_ini.size() == 86);

}  // namespace

std::string icon_step_line(std::string_view label, const platform::StepOutcome& outcome) {
  std::string line = "set_folder_icon: ";
  line += label;
  if (!outcome) return line + " FAILED to run attrib: " + outcome.error();
  if (!outcome->success()) return line + " FAILED, exit " + outcome->text();
  return line + " OK";
}

std::string pin_line(const platform::StepOutcome& outcome) {
  if (!outcome) return "pin_to_explorer: failed to run powershell: " + outcome.error();
  if (!outcome->success()) return "pin_to_explorer: powershell exited " + outcome->text();
  return "pin_to_explorer: OK";
}

void set_folder_icon(const std::string& folder) {
  const std::filesystem::path base(folder);
  const auto icon_path = base / icon_file_name;
  const auto ini_path = base / desktop_ini_name;

  // Both files are cut and rewritten in place: an earlier dressing left them
  // marked, and a replacement file would lose (or be refused over) those marks.
  // Only when their bytes differ: a rewrite would give them a new time for no change.
  if (auto written = files::ensure_contents(icon_path, embedded_icon()); !written) {
    log::append("set_folder_icon: couldn't write .qvxcloud.ico: " + written.error());
    return;
  }
  if (auto written = files::ensure_contents(ini_path, desktop_ini); !written) {
    log::append("set_folder_icon: couldn't write desktop.ini: " + written.error());
    return;
  }

  // A failed step does not stop the ones after it.
  log::append(icon_step_line("hide .qvxcloud.ico", platform::hide_file(icon_path)));
  log::append(icon_step_line("hide desktop.ini", platform::hide_file(ini_path)));
  log::append(icon_step_line("mark folder customized (+r)", platform::mark_folder_customized(base, icon_path)));
  log::append("set_folder_icon: desktop.ini written, see attrib results above");
}

void pin_to_explorer(const std::string& folder) { log::append(pin_line(platform::pin_folder(folder))); }

}  // namespace qvx::folder
