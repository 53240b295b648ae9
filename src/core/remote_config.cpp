#include <optional>
#include <system_error>

#include "core/bisync_pair_names.hpp"
#include "core/config.hpp"
#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/folder_identity.hpp"
#include "core/folder_record.hpp"
#include "core/rclone_manager.hpp"
#include "core/text.hpp"

namespace qvx::rclone_manager {

namespace {

constexpr std::string_view remote_name = "qvx_cloud";

std::string conf_text(std::string_view endpoint, std::string_view user, std::string_view obscured) {
  std::string text;
  text += "[";
  text += remote_name;
  text += "]\ntype = webdav\nurl = ";
  text += endpoint;
  text += "\nvendor = other\nuser = ";
  text += user;
  text += "\npass = ";
  text += obscured;
  text += "\n";
  return text;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether the credential can be written into "rclone.conf" whole.
std::expected<void, std::string> check_storage_credential(std::string_view user, std::string_view password) {
  // A line break would let the user name add lines of its own to the file, such
  // as a command that rclone runs for its token.
  if (user.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("The storage user name must not contain a line break"));
  }
  // "rclone obscure -" reads one line: it stops at a line feed and drops a
  // carriage return before it, so such a password would be stored cut and every
  // pass would sign in with the wrong one.
  if (password.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(std::string("The storage password must not contain a line break"));
  }
  return {};
}

}  // namespace

std::filesystem::path rclone_binary() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) {
    const auto beside = program.parent_path() / "rclone";
    (void)std::filesystem::status(beside, error);
    if (!error) return beside;
  }
  return "rclone";
}

process::Command new_hidden_command(const std::filesystem::path& program) {
  // A child here never has a console to hide, and the process module never kills one.
  return process::Command{.program = program.string()};
}

std::expected<void, std::string> configure_remote(std::string_view endpoint, std::string_view user,
                                                  std::string_view password) {
  if (auto usable = check_storage_credential(user, password); !usable) return usable;
  const auto path = config::rclone_config_path();

  // The password goes through a pipe: on the command line every local user could read it.
  auto command = new_hidden_command(rclone_binary());
  command.args = {"obscure", "-"};
  command.out = process::Stdio::piped;
  command.err = process::Stdio::null;
  command.input = std::string(password);
  auto child = process::spawn(command);
  if (!child) return std::unexpected(child.error());
  std::string output;
  std::optional<std::string> failure;
  for (;;) {
    process::Event event = child->next();
    if (auto* line = std::get_if<process::event::Line>(&event)) {
      if (line->stream == process::Stream::out) output += line->text + "\n";
    } else if (auto* unread = std::get_if<process::event::ReadError>(&event)) {
      if (unread->stream == process::Stream::out && !failure) failure = "its output could not be read: " + unread->text;
    } else if (auto* exit = std::get_if<process::event::Exit>(&event)) {
      if (!exit->status) return std::unexpected(exit->status.error());
      if (!exit->status->success()) failure = "rclone obscure ended with " + exit->status->text();
      break;
    }
  }
  // Writing a missing or broken password would only make every pass fail with
  // a misleading error: the file and the engine that reads it stay as they are.
  const std::string obscured(trimmed(output));
  if (!failure && obscured.empty()) failure = "rclone obscure gave no result";
  if (!failure && obscured.find_first_of("\r\n") != std::string::npos) {
    failure = "rclone obscure gave more than one line";
  }
  if (failure) return std::unexpected("Couldn't obscure the storage password: " + *failure);

  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(text::os_error_text(error.value()));
  // The obscured password can be revealed by anyone who reads it: owner only.
  // Whole or not at all, so that a pass never reads half a configuration.
  return files::write_atomically(path, conf_text(endpoint, user, obscured), 0600);
}

std::expected<void, std::string> start_sync(const App& app, commands::AppState& state, const std::string& user,
                                            const std::string& password) {
  const auto settings = config::Settings::load();
  if (!settings.sync_folder) return std::unexpected(std::string("No sync folder configured"));
  // Refused before the folder is created or dressed.
  if (auto usable = check_storage_credential(user, password); !usable) return std::unexpected(usable.error());
  // One start at a time, and no engine changes the record between this
  // start's reading of it and its own engine taking the slot: the engine in the
  // slot is always the one the record was last written for.
  auto start = state.folder_record->begin_start();
  // A folder stored before such folders were refused is not synced either. From
  // here on the engine knows the folder by its identity, not by its path.
  auto prepared = folder::prepare_sync_folder(*settings.sync_folder);
  if (!prepared) return std::unexpected("The sync folder cannot be used: " + prepared.error());

  folder::set_folder_icon(*settings.sync_folder);
  folder::pin_to_explorer(*settings.sync_folder);

  if (auto written = configure_remote(app.base_address + "/dav", user, password); !written) {
    return std::unexpected(written.error());
  }

  // The listings under the name that every folder shares describe the folder
  // that the record names: with no record, they may be another folder's.
  namespace fs = std::filesystem;
  const fs::path pinned_listing =
      bisync_workdir() / (bisync_pair_name(pinned_folder_path(), settings.remote_subpath) + ".path1.lst");
  std::error_code error;
  if (!prepared->recorded && fs::exists(fs::symlink_status(pinned_listing, error))) prepared->begin_with_resync = true;

  // Recorded only once the engine is sure to start: a start that failed earlier
  // must not make the next one take this folder for the one the listings describe.
  // From here on the engine it replaces records nothing, though its pass may
  // still end on its own folder.
  const auto ticket = start.record(*prepared);
  if (!ticket) return std::unexpected("Couldn't record the sync folder: " + ticket.error());
  auto engine = RcloneManager::create(*settings.sync_folder, settings.remote_subpath, app.engine_timings,
                                      prepared->identity, prepared->begin_with_resync, std::move(prepared->held),
                                      folder::RecordClaim{state.folder_record, *ticket});
  // Running from here on: a sign-out that takes the engine out of the slot
  // before its loop has begun still stops it.
  engine->begin();
  std::shared_ptr<RcloneManager> replaced;
  {
    auto slot = state.sync_manager.lock();
    replaced = std::exchange(*slot, engine);
  }
  // The engine it replaces must not go on syncing the same folder beside the new one.
  if (replaced) replaced->stop();

  RcloneManager::OnChange on_change = [app](SyncState changed) {
    try {
      app.emit("sync-status-changed", to_json(changed));
    } catch (...) {
      // The page also polls get_sync_status; a lost event is not worth more.
    }
  };
  RcloneManager::spawn_loop(std::move(engine), std::move(on_change), std::move(replaced)).detach();
  return {};
}

}  // namespace qvx::rclone_manager
