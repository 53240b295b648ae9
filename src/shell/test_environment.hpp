#pragma once
// Test builds only: what the test environment may change in a running client.
#include "core/app.hpp"

namespace qvx::shell::test_environment {

// QVX_TEST_SERVICE: the service's base address; QVX_TEST_ENGINE_TICK_MS: shorter engine waits.
void apply(App& app);

}  // namespace qvx::shell::test_environment
