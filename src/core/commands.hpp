#pragma once
// The fourteen commands the page can call, the shared state they work on, and
// the dispatcher that runs each call as a task off the main thread.
#include <cstddef>
#include <expected>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/folder_record.hpp"
#include "core/guarded.hpp"
#include "core/task_pool.hpp"

namespace qvx::rclone_manager {
class RcloneManager;
}

namespace qvx::commands {

// Where both locks are needed, take `sync_manager` first, always. A start holds
// `folder_record`'s start lock around its own use of `sync_manager`.
struct AppState {
  Guarded<std::shared_ptr<rclone_manager::RcloneManager>> sync_manager;
  Guarded<std::optional<std::string>> current_user;
  // Shared with the engines, which may outlive this state.
  std::shared_ptr<folder::SyncFolderRecord> folder_record = std::make_shared<folder::SyncFolderRecord>();
};

using Answer = std::expected<nlohmann::ordered_json, std::string>;

struct Context {
  App& app;
  AppState& state;
};

struct Command {
  std::string_view name;
  std::vector<std::string_view> keys;  // each must arrive as a JSON string
  std::function<Answer(Context&, const std::vector<std::string>& values)> body;
  // The body waits for the user (the folder picker) for as long as the user
  // takes: it runs on a thread of its own, never on a worker other commands need.
  bool waits_for_user = false;
};

const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);  // exact, case-sensitive

// The host's answer to a name that is not one of the fourteen.
std::string unknown_command_text(std::string_view name);
// The answer when a key is missing or not a string; the body does not run.
std::string argument_failure_text(std::string_view command, std::string_view key, bool missing);

// Reads the command's keys from `args`, then runs its body on this thread.
// Arguments that are neither an object nor null (none) are refused with
// plugins::arguments_not_object_text and the body does not run.
Answer run(const Command& command, Context& context, const nlohmann::json& args);

// Sign-out: the running engine is stopped and let go, the signed-in user's
// session token deleted and the remembered user name forgotten.
void logout(AppState& state);
// Opens the service's web application in the default browser.
std::expected<void, std::string> open_web_app(App& app);

class Dispatcher {
 public:
  using Reply = std::function<void(Answer)>;
  Dispatcher(App& app, AppState& state, std::size_t workers = 4);

  // False (and nothing else happens) when the name is not one of the fourteen;
  // otherwise the call runs as a task and `reply` gets its answer once.
  bool dispatch(std::string_view name, nlohmann::json args, Reply reply);

 private:
  void run_waiting(std::function<void()> task);

  App& app_;
  AppState& state_;
  TaskPool pool_;
  // Threads of bodies that wait for the user; finished ones are let go at the
  // next such call, the rest joined when the dispatcher goes.
  struct Waiting {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex waiting_mutex_;
  std::list<Waiting> waiting_;
};

}  // namespace qvx::commands
