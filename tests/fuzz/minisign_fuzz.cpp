// The signature reader against one fixed file and key: any signature text that
// verifies must carry the genuine signature and global signature made for it,
// however the text around them is dressed (Base64 of the file, white space).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/minisign.hpp"
#include "fuzz_input.hpp"

namespace {

// A throwaway key pair made once with minisign for this harness; its secret half was not kept.
constexpr std::string_view public_key_file_base64 =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTRFN0ZGOTY1MzYwOTk1ClJXU1ZDVFpsK1g5T0RzQTNpdVU0WkZPcEdHVm1r"
    "UGJpMEtaeFRXRytydFFCL3NHR2RmUTR4QzNrCg==";
constexpr std::string_view signed_content = "the release file the harness checks\n";
constexpr std::string_view genuine_signature =
    "RUSVCTZl+X9ODlEh1CNaQ1xGJfBDUeALOTcLMi5IKxUX/ajuLowtoDUsyvTN8Qq7BJSdHMMcW32O+LxeAuchZy2im3ciefkwpww=";
constexpr std::string_view genuine_global_signature =
    "v3sV7Tq2GK0sGrDQI9SRXiorlTBDmavi4vOycTMRN9z6a7c+09kvt0wg/kY5jEgG9Sdq307HiZibj2SWNtwZAA==";

// The file the signatures are checked against, written once and removed at exit.
// The path lives in the same object as its removal, so it is still there when
// the removal runs.
class SignedFile {
 public:
  SignedFile()
      : path_(std::filesystem::temp_directory_path() / ("qvx-minisign-fuzz-" + std::to_string(::getpid()))) {
    std::ofstream(path_, std::ios::binary) << signed_content;
  }
  SignedFile(const SignedFile&) = delete;
  SignedFile& operator=(const SignedFile&) = delete;
  ~SignedFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& signed_file() {
  static const SignedFile file;
  return file.path();
}

// Whether a line of `text` decodes to the same bytes as `wanted` does.
bool has_line_of(std::string_view text, std::string_view wanted) {
  const auto bytes = qvx::minisign::decode_base64(wanted);
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (qvx::minisign::decode_base64(text.substr(0, end)) == bytes) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = qvx::minisign::parse_public_key(public_key_file_base64);
  qvx::fuzz::require(key.has_value(), "the harness's own key reads");
  const std::string_view signature(reinterpret_cast<const char*>(data), size);
  const auto verified = qvx::minisign::verify_file(*key, signature, signed_file());
  if (!verified) {
    qvx::fuzz::require(!verified.error().empty(), "a refusal says why");
    return 0;
  }
  // Accepted as text or as Base64 of the text: look for the genuine lines in whichever it was.
  const auto decoded = qvx::minisign::decode_base64(signature);
  const bool genuine = (has_line_of(signature, genuine_signature) && has_line_of(signature, genuine_global_signature)) ||
                       (decoded && has_line_of(*decoded, genuine_signature) &&
                        has_line_of(*decoded, genuine_global_signature));
  qvx::fuzz::require(genuine, "only the genuine signature verifies");
  return 0;
}
