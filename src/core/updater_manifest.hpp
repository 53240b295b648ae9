#pragma once
// The update manifest ("latest.json") that the update endpoint serves:
//   {"version": "X.Y.Z", "notes": "...", "pub_date": "RFC 3339",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// "notes" and "pub_date" may be left out; the rest must be there.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/built_in.hpp"

namespace qvx::updater {

// The one release of the manifest that this platform would install.
struct Release {
  std::string version_text{};
  built_in::Version version{};
  std::optional<std::string> notes{};
  std::optional<std::string> pub_date{};
  std::string url{};        // https only, the scheme in lower case
  std::string signature{};  // a minisign signature file, as text or Base64 (never blank); checked after the download
};

// The error says what is wrong with the manifest.
std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform);

}  // namespace qvx::updater
