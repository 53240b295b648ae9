#pragma once
// Test builds only: what the test environment may change in a running client.
#include "core/app.hpp"
#include "core/built_in.hpp"
#include "core/updater.hpp"

namespace qvx::shell::test_environment {

// QVX_TEST_SERVICE: the service's base address; QVX_TEST_ENGINE_TICK_MS: shorter engine waits.
void apply(App& app);
// The updater's endpoint follows QVX_TEST_SERVICE too (after apply(app)).
void apply(updater::Settings& settings, const built_in::Config& config, const App& app);

}  // namespace qvx::shell::test_environment
