#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace qvx::rclone_manager {

// Every wait of the sync loop. The defaults are the product's; tests shorten them.
struct Timings {
  std::chrono::milliseconds tick{1000};
  unsigned pause_ticks = 15;          // between passes
  unsigned failure_ticks = 15;        // added for each failure in a row
  unsigned failure_cap_ticks = 105;   // most that failures add
  unsigned resync_wait_ticks = 5;     // before a resync retry
  std::chrono::milliseconds paused_wait{2000};
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace qvx::rclone_manager
