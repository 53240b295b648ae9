#include "core/updater_manifest.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace qvx::updater {

namespace {

std::unexpected<std::string> fail(std::string reason) { return std::unexpected("The update manifest " + reason); }

constexpr std::string_view https = "https://";

// A scheme is case-insensitive ("HTTPS://" names the same download), so any
// spelling of https is taken, and kept in its usual lower case.
bool is_https(std::string_view url) {
  return url.size() > https.size() &&
         std::ranges::equal(url.substr(0, https.size()), https,
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view platform) {
  const auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded()) return fail("is not valid JSON");
  if (!manifest.is_object()) return fail("is not a JSON object");

  Release release;
  const auto text_of = [](const nlohmann::json& object, std::string_view key) -> std::optional<std::string> {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const auto optional_text = [&](std::string_view key, std::optional<std::string>& into) -> bool {
    const auto found = manifest.find(key);
    if (found == manifest.end() || found->is_null()) return true;
    into = text_of(manifest, key);
    return into.has_value();
  };

  auto version = text_of(manifest, "version");
  if (!version) return fail("lacks \"version\"");
  auto parsed = built_in::parse_version(*version);
  if (!parsed) return fail("has an " + parsed.error());
  release.version_text = std::move(*version);
  release.version = std::move(*parsed);
  if (!optional_text("notes", release.notes)) return fail("has \"notes\" that are not a text");
  if (!optional_text("pub_date", release.pub_date)) return fail("has a \"pub_date\" that is not a text");

  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return fail("lacks \"platforms\"");
  const auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object()) return fail("has no release for " + std::string(platform));
  auto url = text_of(*entry, "url");
  if (!url) return fail("has no \"url\" for " + std::string(platform));
  auto signature = text_of(*entry, "signature");
  if (!signature) return fail("has no \"signature\" for " + std::string(platform));
  if (!is_https(*url)) return fail("names a download that is not https: " + *url);
  // Without a signature there is nothing to trust the download by: no release.
  if (is_blank(*signature)) return fail("has an empty \"signature\" for " + std::string(platform));
  url->replace(0, https.size(), https);
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

}  // namespace qvx::updater
