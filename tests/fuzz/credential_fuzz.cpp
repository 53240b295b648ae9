// The stored storage credential: a record it accepts reads back equal once written.
#include "core/auth.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto credential = qvx::auth::parse_storage_credential(text);
  if (!credential) return 0;
  const auto again = qvx::auth::parse_storage_credential(qvx::auth::to_json(*credential).dump());
  qvx::fuzz::require(again == credential, "an accepted credential reads back equal once written");
  return 0;
}
