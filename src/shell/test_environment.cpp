#include "shell/test_environment.hpp"

#include <cstdlib>

#include "engine_timings.hpp"

namespace qvx::shell::test_environment {

void apply(App& app) {
  if (const char* service = std::getenv("QVX_TEST_SERVICE"); service != nullptr && *service != '\0') {
    app.base_address = service;
    while (app.base_address.ends_with('/')) app.base_address.pop_back();
  }
  app.engine_timings = test_bridge::engine_timings_from_environment();
}

void apply(updater::Settings& settings, const built_in::Config& config, const App& app) {
  // The updater asks the same service as the commands do.
  if (settings.endpoint.starts_with(config.base_address)) {
    settings.endpoint.replace(0, config.base_address.size(), app.base_address);
  }
}

}  // namespace qvx::shell::test_environment
