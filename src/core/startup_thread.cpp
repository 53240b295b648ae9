#include "core/startup_thread.hpp"

#include <pthread.h>

#include "core/text.hpp"

namespace qvx::startup {

namespace {

void* call(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return std::unexpected(text::os_error_text(error));
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) error = pthread_create(&thread, &attributes, call, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (error != 0) return std::unexpected(text::os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace qvx::startup
