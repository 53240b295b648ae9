#pragma once
// Only the main thread touches GTK; other threads hand it work through GLib's
// default main context.
#include <functional>
#include <future>
#include <type_traits>

namespace qvx::shell {

// Runs `work` on the main thread: at once when called there, otherwise soon.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread and waits for its result. Called on the main
// thread it runs directly; elsewhere it must not be called while the main thread
// waits on the caller.
template <typename F>
auto run_on_main(F work) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  post_to_main([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<Result>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace qvx::shell
