// The start-up work runs on a thread of the asked stack size, and the caller
// waits for it; a size the system refuses is an error text, not a crash.
#include "core/startup_thread.hpp"

#include <pthread.h>

#include "test_support.hpp"

namespace {

TEST(StartupThread, RunsTheWorkOnAThreadWithThatStackAndWaits) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  const auto ran = qvx::startup::run_on_thread(qvx::startup::stack_size, [&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
}

TEST(StartupThread, AStackTheSystemRefusesIsAnErrorText) {
  bool ran = false;
  const auto started = qvx::startup::run_on_thread(1, [&] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Invalid argument (os error 22)");
  EXPECT_FALSE(ran);
}

}  // namespace
