// The update manifest reader: whatever it accepts names an https download, a
// version and a signature, and the same release read from a manifest written
// afresh is equal.
#include "core/updater_manifest.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The platform key picks the manifest entry. The manifest written afresh uses the same key, so
  // the second read finds the entry it wrote.
  const auto release = qvx::updater::parse_manifest(body, "linux-x86_64");
  if (!release) {
    qvx::fuzz::require(!release.error().empty(), "a refusal says why");
    return 0;
  }
  qvx::fuzz::require(release->url.starts_with("https://"), "only an https download is accepted, named in lower case");
  qvx::fuzz::require(!release->version_text.empty(), "a version is there");
  // A signature made only of spaces, tabs or line breaks counts as missing.
  qvx::fuzz::require(release->signature.find_first_not_of(" \t\r\n") != std::string::npos, "a signature is there");

  // Only the chosen platform's entry is rebuilt. Notes and pub_date are written only when present,
  // so an absent field stays absent in the comparison below.
  nlohmann::json entry{{"url", release->url}, {"signature", release->signature}};
  nlohmann::json written{{"version", release->version_text}, {"platforms", {{"linux-x86_64", entry}}}};
  if (release->notes) written["notes"] = *release->notes;
  if (release->pub_date) written["pub_date"] = *release->pub_date;
  const auto again = qvx::updater::parse_manifest(written.dump(), "linux-x86_64");
  qvx::fuzz::require(again && again->version_text == release->version_text && again->url == release->url &&
                         again->signature == release->signature && again->notes == release->notes &&
                         again->pub_date == release->pub_date,
                     "an accepted release reads back the same from a manifest written afresh");
  return 0;
}
