#pragma once
#include "core/engine_timings.hpp"

namespace qvx::test_bridge {

// The product's timings, or shorter ones when the test environment asks for them.
rclone_manager::Timings engine_timings_from_environment();

}  // namespace qvx::test_bridge
