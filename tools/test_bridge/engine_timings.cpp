// QVX_TEST_ENGINE_TICK_MS=N makes the engines that this bridge starts wait N ms
// where the client waits a second (and 2N ms where it waits two), so that tests
// of real syncing take seconds, not minutes. Only this test tool reads it.
#include <cstdlib>
#include <string>

#include "core/rclone_manager.hpp"

namespace {

const bool shortened = [] {
  const char* value = std::getenv("QVX_TEST_ENGINE_TICK_MS");
  if (value == nullptr || *value == '\0') return false;
  const long milliseconds = std::strtol(value, nullptr, 10);
  if (milliseconds <= 0) return false;
  qvx::rclone_manager::Timings timings;
  timings.tick = std::chrono::milliseconds(milliseconds);
  timings.paused_wait = 2 * timings.tick;
  qvx::rclone_manager::set_default_timings(std::move(timings));
  return true;
}();

}  // namespace
