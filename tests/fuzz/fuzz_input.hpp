#pragma once
// Shared by the harnesses: the fuzzer's bytes cut into the fields a harness needs,
// and the stop that turns a broken property into a finding.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace qvx::fuzz {

// Each field but the last is one length byte followed by at most that many bytes;
// the last field is whatever is left.
class Fields {
 public:
  Fields(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string_view next() {
    if (rest_.empty()) return {};
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(rest_[0]), rest_.size() - 1);
    const std::string_view field = rest_.substr(1, length);
    rest_.remove_prefix(1 + length);
    return field;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A property that does not hold is as much a finding as a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

}  // namespace qvx::fuzz
