#pragma once
// Signatures in minisign's format (Ed25519 through libsodium): the public key
// of a release-signing key pair, and the check of a file against a signature
// made with its secret half. Both of minisign's algorithms count: "Ed" signs
// the file itself, "ED" its BLAKE2b-512 hash; the trusted comment's global
// signature must verify as well.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::minisign {

// Standard Base64 with padding, as minisign writes it; line breaks and blanks
// around it are skipped. None when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `file_base64`: the Base64 of a whole minisign public-key file, as a build
// setting carries it. The error says what is wrong with it.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_base64);

// Checks the file at `path` against `signature`: the text of a minisign
// signature file, or the Base64 of that text. The error says why it failed.
std::expected<void, std::string> verify_file(const PublicKey& key, std::string_view signature,
                                             const std::filesystem::path& path);

// As `verify_file`, answering the signature's trusted comment, which the
// signer vouches for together with the file.
std::expected<std::string, std::string> verify_file_and_comment(const PublicKey& key, std::string_view signature,
                                                                const std::filesystem::path& path);

}  // namespace qvx::minisign
