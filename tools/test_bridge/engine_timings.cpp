// QVX_TEST_ENGINE_TICK_MS=N makes the engines that this bridge starts wait N ms
// where the client waits a second (and 2N ms where it waits two), so that tests
// of real syncing take seconds, not minutes. Only this test tool and test
// builds of the client read it.
#include "engine_timings.hpp"

#include <cstdlib>

namespace qvx::test_bridge {

rclone_manager::Timings engine_timings_from_environment() {
  rclone_manager::Timings timings;
  const char* value = std::getenv("QVX_TEST_ENGINE_TICK_MS");
  if (value == nullptr || *value == '\0') return timings;
  const long milliseconds = std::strtol(value, nullptr, 10);
  if (milliseconds <= 0) return timings;
  timings.tick = std::chrono::milliseconds(milliseconds);
  timings.paused_wait = 2 * timings.tick;
  return timings;
}

}  // namespace qvx::test_bridge
