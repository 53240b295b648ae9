#include "core/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace qvx::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t signature_line_size = 2 + 8 + crypto_sign_BYTES;
constexpr std::size_t key_line_size = 2 + 8 + crypto_sign_PUBLICKEYBYTES;

bool sodium_ready() { return sodium_init() >= 0; }

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature{};
};

std::expected<Signature, std::string> parse_signature(std::string_view given) {
  const auto malformed = [] { return std::unexpected(std::string("the signature is not in minisign's format")); };
  std::string text(given);
  if (!std::string_view(text).starts_with(untrusted_prefix)) {
    auto decoded = decode_base64(given);
    if (!decoded) return malformed();
    text = std::move(*decoded);
  }
  const auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return malformed();
  }
  const auto signature_line = decode_base64(lines[1]);
  const auto global_line = decode_base64(lines[3]);
  if (!signature_line || signature_line->size() != signature_line_size || !global_line ||
      global_line->size() != crypto_sign_BYTES) {
    return malformed();
  }
  Signature signature;
  signature.algorithm = signature_line->substr(0, 2);
  std::copy_n(signature_line->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(signature_line->begin() + 10, crypto_sign_BYTES, signature.signature.begin());
  signature.trusted_comment = lines[2].substr(trusted_prefix.size());
  std::copy_n(global_line->begin(), crypto_sign_BYTES, signature.global_signature.begin());
  return signature;
}

// The file's bytes, mapped rather than read: "Ed" signs the whole file at once.
class MappedFile {
 public:
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return std::unexpected(text::os_error_text(errno));
    MappedFile file;
    file.size_ = static_cast<std::size_t>(info.st_size);
    if (file.size_ == 0) return file;
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::unexpected(text::os_error_text(errno));
    file.data_ = data;
    return file;
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data_), size_);
  }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}


std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64) {
  const auto invalid = [] { return std::unexpected(std::string("the public key is not a minisign public key")); };
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  const auto file = decode_base64(file_base64);
  if (!file) return invalid();
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) return invalid();
  const auto key_line = decode_base64(lines[1]);
  if (!key_line || key_line->size() != key_line_size || !key_line->starts_with("Ed")) return invalid();
  PublicKey key;
  std::copy_n(key_line->begin() + 2, 8, key.key_id.begin());
  std::copy_n(key_line->begin() + 10, crypto_sign_PUBLICKEYBYTES, key.key.begin());
  return key;
}

std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature,
                                             const std::filesystem::path& path) {
  auto verified = verify_file_and_comment(key, signature, path);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return {};
}

std::expected<std::string, std::string> verify_file_and_comment(const PublicKey& key, std::string_view signature_text,
                                                                const std::filesystem::path& path) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library could not start"));
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  if (signature->algorithm != "Ed" && signature->algorithm != "ED") {
    return std::unexpected(std::string("the signature uses an algorithm other than Ed25519"));
  }
  if (signature->key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));

  auto file = MappedFile::open(path);
  if (!file) return std::unexpected("the download could not be read: " + file.error());
  std::string_view signed_bytes = file->bytes();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  if (signature->algorithm == "ED") {
    crypto_generichash(hash.data(), hash.size(), bytes(signed_bytes), signed_bytes.size(), nullptr, 0);
    signed_bytes = std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  if (crypto_sign_verify_detached(signature->signature.data(), bytes(signed_bytes), signed_bytes.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the file does not match the signature"));
  }

  std::string global(reinterpret_cast<const char*>(signature->signature.data()), signature->signature.size());
  global += signature->trusted_comment;
  if (crypto_sign_verify_detached(signature->global_signature.data(), bytes(global), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment does not match the signature"));
  }
  return std::move(signature->trusted_comment);
}

}  // namespace qvx::minisign
