#pragma once
// Runs one piece of start-up work on a thread with a stack of its own size while
// the calling thread waits for it.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace qvx::startup {

inline constexpr std::size_t stack_size = 8 * 1024 * 1024;

// The error is the system's text when the thread cannot be created.
std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace qvx::startup
