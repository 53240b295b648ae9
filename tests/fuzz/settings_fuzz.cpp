// The settings file: whatever it holds, reading it never fails badly, and a
// record it accepts reads back equal after a save.
#include "core/config.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto settings = qvx::config::parse(text);
  if (!settings) return 0;
  const auto again = qvx::config::parse(qvx::config::to_file_text(*settings));
  qvx::fuzz::require(again && *again == *settings, "accepted settings read back equal after a save");
  return 0;
}
