/*
 * Lets a test run point the client at another service and shorten engine waits, both read from the
 * environment.
 */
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

}  // namespace qvx::shell::test_environment
