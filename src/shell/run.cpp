#include "shell/run.hpp"

#include <future>
#include <iostream>
#include <optional>

#include "core/autostart.hpp"
#include "core/built_in.hpp"
#include "core/commands.hpp"
#include "core/page_files.hpp"
#include "core/plugin_router.hpp"
#include "core/plugin_services.hpp"
#include "core/startup_thread.hpp"
#include "core/task_pool.hpp"
#include "core/updater.hpp"
#include "core/updater_service.hpp"
#include "shell/application.hpp"
#include "shell/at_rest.hpp"
#include "shell/dialogs.hpp"
#include "shell/folder_picker.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell_services.hpp"
#ifdef QVX_TEST_BUILD
#include "shell/test_environment.hpp"
#endif

namespace qvx::shell {

namespace {

constexpr int startup_failure = 101;

// The host's side of the commands: the page, the folder picker and the opener.
void lend_desktop(App& app, Application& application) {
  app.emit = [&application](std::string_view name, const nlohmann::ordered_json& payload) {
    application.bridge().emit(std::string(name), payload);
  };
  // Called by a command body off the main thread, which opens the picker (or
  // brings the open one forward) and answers it.
  app.pick_folder = [&application, picker = std::make_shared<FolderPicker>()](std::string_view title) {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto chosen = answer->get_future();
    post_to_main([&application, picker, title = std::string(title), answer] {
      GtkWindow* parent = application.main_window() ? application.main_window()->window() : nullptr;
      picker->request(parent, title, [answer](std::optional<std::string> path) { answer->set_value(std::move(path)); });
    });
    return chosen.get();
  };
  // Called off the main thread; the caller waits for the launch, the main loop does not.
  app.open = [](std::string_view target) {
    auto outcome = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto launched = outcome->get_future();
    post_to_main([target = std::string(target), outcome] {
      dialogs::open_with_default(target, [outcome](std::expected<void, std::string> done) { outcome->set_value(std::move(done)); });
    });
    return launched.get();
  };
}

}  // namespace

int run() {
  at_rest::prepare_environment();  // before the first thread
  App app;
  commands::AppState state;
  commands::Dispatcher dispatcher(app, state);
  TaskPool tasks(2);  // the tray's background tasks

  // The configuration is large: it is assembled on a thread with a big stack while this one waits.
  std::optional<std::expected<built_in::Config, std::string>> built;
  if (auto started = startup::run_on_thread(startup::stack_size, [&built] { built.emplace(built_in::build(page_files::embedded())); });
      !started) {
    std::cerr << "unable to create thread with 8MiB stack: " << started.error() << std::endl;
    return startup_failure;
  }
  if (!*built) {
    std::cerr << "error while building the built-in configuration: " << built->error() << std::endl;
    return startup_failure;
  }
  const built_in::Config& config = **built;
  app.base_address = config.base_address;
#ifdef QVX_TEST_BUILD
  test_environment::apply(app);
#endif

  plugins::Router router(config.access);
  plugins::provide_app(router, config);
  plugins::provide_path(router);
  autostart::provide(router, config.identifier, config.product_name);
  auto update_settings = updater::settings_for(config);
  if (!update_settings) {
    std::cerr << "error while running QVX Velmora Cloud: " << update_settings.error() << std::endl;
    return startup_failure;
  }
#ifdef QVX_TEST_BUILD
  test_environment::apply(*update_settings, config, app);
#endif
  updater::provide(router, std::make_unique<updater::Updater>(std::move(*update_settings)));

  Application application(Parts{config, app, state, dispatcher, router, tasks});
  provide_shell_services(router, application);
  lend_desktop(app, application);

  const auto role = application.build();
  if (!role) {
    std::cerr << "error while running QVX Velmora Cloud: " << role.error() << std::endl;
    return startup_failure;
  }
  if (*role == Application::Role::handed_over) end_process(0);
  end_process(application.run());
}

}  // namespace qvx::shell
