// Checking for an update: the manifest at the endpoint, over real TLS on loopback.
#include <atomic>

#include "core/minisign.hpp"
#include "core/page_files.hpp"
#include "core/updater.hpp"
#include "core/updater_manifest.hpp"
#include "updater_fixture.hpp"

namespace qvx::updater {
namespace {

using UpdaterCheck = qvx::testing::UpdaterTest;

// The settings come from the embedded page files' built-in configuration: the endpoint is the
// configured base address with the manifest path appended, the key is the updater plugin's
// "pubkey" entry, and the executable is where /proc/self/exe points, which is the running test
// binary with its symlink resolved.
TEST(UpdaterSettings, TheProgramsComeFromTheBuiltInConfiguration) {
  const auto config = built_in::build(page_files::embedded());
  ASSERT_TRUE(config) << config.error();
  const auto settings = settings_for(*config);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoint, config->base_address + "/download/updater/latest.json");
  EXPECT_EQ(settings->public_key, config->plugins.at("updater")["pubkey"]);
  EXPECT_EQ(settings->current_version, "0.1.6");
  EXPECT_EQ(settings->executable, std::filesystem::read_symlink("/proc/self/exe"));
  // The key this client is built with is one that signatures can be checked against.
  const auto key = minisign::parse_public_key(settings->public_key);
  EXPECT_TRUE(key) << key.error();
  // Text that does not parse as a minisign public key is refused with this message; it is neither
  // accepted nor thrown.
  EXPECT_EQ(minisign::parse_public_key("bm90IGEga2V5").error(), "the public key is not a minisign public key");
}

// Builds a minimal manifest that offers one release for linux-x86_64. The check only asks that the
// signature is present and not blank, so any non-empty text passes here. `url` lets a case put in
// another download address.
nlohmann::json manifest_for(std::string_view version, std::string url = "https://127.0.0.1/release") {
  return {{"version", version},
          {"notes", "Notes."},
          {"pub_date", "2026-12-01T10:00:00Z"},
          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "sig"}}}}}};
}

TEST_F(UpdaterCheck, OffersOnlyANewerVersion) {
  struct Case {
    std::string_view version;
    bool offered;
  };
  // Against the current version 0.1.6, the order follows semantic versioning. A pre-release of a
  // later version (0.1.7-beta.1) is newer, while a pre-release of 0.1.6 ranks below 0.1.6. Build
  // metadata (+rebuild) is ignored, so that case counts as the same version and is not offered.
  const Case cases[] = {
      {"0.1.7", true},         {"0.2.0", true},  {"1.0.0", true},         {"0.1.7-beta.1", true},
      {"0.1.6", false},        {"0.1.5", false}, {"0.0.9", false},        {"0.1.6-rc.1", false},
      {"0.1.6+rebuild", false},
  };
  // Each case serves its own manifest and builds a fresh updater, so no state carries over from
  // the case before.
  for (const auto& c : cases) {
    serve_manifest(manifest_for(c.version).dump());
    Updater updater(settings());
    auto offer = updater.check();
    // The outer value is an error only when the check itself fails. An empty inner value means the
    // check worked and found nothing newer.
    ASSERT_TRUE(offer) << c.version << ": " << offer.error();
    EXPECT_EQ(offer->has_value(), c.offered) << c.version;
    if (*offer) {
      EXPECT_EQ((*offer)->version, c.version);
    }
  }
}

TEST_F(UpdaterCheck, AnOfferCarriesWhatThePageShows) {
  Updater updater(settings());
  auto first = updater.check();
  ASSERT_TRUE(first && *first) << (first ? "no offer" : first.error());
  // The fixture already serves 9.9.9 with notes and a date. to_json renames them for the page:
  // notes become "body" and pub_date becomes "date". It also adds the current version and the
  // offer's id.
  EXPECT_EQ(to_json(**first), (nlohmann::ordered_json{{"rid", (*first)->rid},
                                                      {"version", "9.9.9"},
                                                      {"currentVersion", "0.1.6"},
                                                      {"date", "2026-12-01T10:00:00Z"},
                                                      {"body", "Faster sync."}}));
  // Each offer is kept under an id of its own.
  auto second = updater.check();
  ASSERT_TRUE(second && *second);
  // Checking an unchanged manifest again still makes a new offer; it does not reuse the first one.
  EXPECT_NE((*second)->rid, (*first)->rid);

  // Notes and date may be left out.
  auto bare = manifest_for("0.2.0");
  bare.erase("notes");
  bare.erase("pub_date");
  serve_manifest(bare.dump());
  auto plain = updater.check();
  ASSERT_TRUE(plain && *plain);
  // Missing fields come out as JSON null, not as empty strings.
  EXPECT_EQ(to_json(**plain)["date"], nullptr);
  EXPECT_EQ(to_json(**plain)["body"], nullptr);

  // The fixture's service records each request, which shows the manifest is fetched with a plain
  // GET.
  const auto seen = service->requests_to("/download/updater/latest.json");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
}

TEST_F(UpdaterCheck, AManifestThatCannotBeUsedIsAClearError) {
  // `without` walks every key but the last, then erases the last key from the object it reached.
  // For {"platforms", "linux-x86_64", "url"} it steps into platforms, then into linux-x86_64, and
  // removes url. For a single key the loop does not run and the top-level key is removed.
  const auto without = [](std::initializer_list<std::string_view> path) {
    auto manifest = manifest_for("1.0.0");
    nlohmann::json* at = &manifest;
    std::vector<std::string_view> keys(path);
    for (std::size_t k = 0; k + 1 < keys.size(); ++k) at = &(*at)[std::string(keys[k])];
    at->erase(std::string(keys.back()));
    return manifest.dump();
  };
  auto with_platforms = manifest_for("1.0.0");
  // Replacing platforms with another platform's entry keeps the manifest well formed, but it holds
  // nothing for linux-x86_64.
  with_platforms["platforms"] = {{"windows-x86_64", {{"url", "https://127.0.0.1/r"}, {"signature", "s"}}}};
  auto wrong_type = manifest_for("1.0.0");
  // A number where a string is expected gets the same message as a missing version.
  wrong_type["version"] = 100;
  const auto with_signature = [](std::string signature) {
    auto manifest = manifest_for("1.0.0");
    manifest["platforms"]["linux-x86_64"]["signature"] = std::move(signature);
    return manifest.dump();
  };
  // Broken JSON and text that is not JSON share one message, and valid JSON that is not an object
  // gets another. A signature made only of whitespace counts as empty.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"version\": \"1.0.0\",", "The update manifest is not valid JSON"},
      {"<html>maintenance</html>", "The update manifest is not valid JSON"},
      {"[]", "The update manifest is not a JSON object"},
      {without({"version"}), "The update manifest lacks \"version\""},
      {wrong_type.dump(), "The update manifest lacks \"version\""},
      {manifest_for("v1.0.0").dump(),
       "The update manifest has an invalid version \"v1.0.0\": the major version number is not a number"},
      {without({"platforms"}), "The update manifest lacks \"platforms\""},
      {with_platforms.dump(), "The update manifest has no release for linux-x86_64"},
      {without({"platforms", "linux-x86_64", "url"}), "The update manifest has no \"url\" for linux-x86_64"},
      {without({"platforms", "linux-x86_64", "signature"}),
       "The update manifest has no \"signature\" for linux-x86_64"},
      {manifest_for("1.0.0", "http://127.0.0.1/release").dump(),
       "The update manifest names a download that is not https: http://127.0.0.1/release"},
      {manifest_for("1.0.0", "file:///etc/passwd").dump(),
       "The update manifest names a download that is not https: file:///etc/passwd"},
      {with_signature(""), "The update manifest has an empty \"signature\" for linux-x86_64"},
      {with_signature(" \n\t"), "The update manifest has an empty \"signature\" for linux-x86_64"},
  };
  for (const auto& [body, error] : cases) {
    serve_manifest(body);
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_FALSE(offer) << body;
    EXPECT_EQ(offer.error(), error) << body;
  }
}

// The scheme is case-insensitive: any spelling of https is the same download,
// and the release names it in lower case, as anything that checks it expects.
TEST(UpdaterManifest, TakesAnySpellingOfHttpsAndKeepsItInLowerCase) {
  // Only the scheme is put in lower case; the host and path, such as the capital R in Release,
  // stay as written.
  const std::pair<std::string, std::string> cases[] = {
      {"https://127.0.0.1/Release", "https://127.0.0.1/Release"},
      {"HTTPS://127.0.0.1/Release", "https://127.0.0.1/Release"},
      {"Https://127.0.0.1/Release", "https://127.0.0.1/Release"},
      {"hTtPs://127.0.0.1/Release", "https://127.0.0.1/Release"},
  };
  for (const auto& [url, kept] : cases) {
    const auto release = parse_manifest(manifest_for("1.0.0", url).dump(), "linux-x86_64");
    ASSERT_TRUE(release) << url << ": " << release.error();
    EXPECT_EQ(release->url, kept);
  }
  // Each of these is refused: http in any case, a scheme followed by a single slash, and https
  // with no host.
  for (const auto* url : {"HTTP://127.0.0.1/release", "Https:/127.0.0.1/release", "https://"}) {
    EXPECT_FALSE(parse_manifest(manifest_for("1.0.0", url).dump(), "linux-x86_64")) << url;
  }
}

// Before, the manifest was read whole whatever its size (300 MiB took the
// process from 15 to 632 MB).
TEST_F(UpdaterCheck, AManifestPastOneMebibyteIsRefusedWithoutReadingIt) {
  // The limit is 1 << 20 = 1048576 bytes; the test probes exactly at the limit and one byte past
  // it.
  const std::string too_large = "The update manifest is larger than 1 MiB";
  // Up to the limit a manifest is read as any other.
  auto padded = manifest_for("1.0.0");
  // Emptying notes first makes the dump the size of everything except the padding, say D bytes.
  // Notes then gets 1048576 − D characters. Plain 'n' needs no escaping, so the dump is exactly
  // 1048576 bytes, as the assertion confirms.
  padded["notes"] = "";
  padded["notes"] = std::string((1 << 20) - padded.dump().size(), 'n');
  ASSERT_EQ(padded.dump().size(), 1u << 20);
  serve_manifest(padded.dump());
  auto offer = Updater(settings()).check();
  ASSERT_TRUE(offer && *offer) << (offer ? "no offer" : offer.error());

  // One more character makes 1048577 bytes. set_content announces the length, so this refusal can
  // come from the announced size alone.
  padded["notes"] = padded["notes"].get<std::string>() + "n";
  serve_manifest(padded.dump());
  auto past = Updater(settings()).check();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), too_large);

  // Without a length, the body is cut off as it passes the limit.
  qvx::testing::TlsService endless(service->ca());
  // Atomic because the content provider runs on the server's thread while the test thread reads
  // the count at the end.
  std::atomic<std::uint64_t> sent{0};
  endless.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // The first piece opens a JSON string that never closes, so the body could never parse; the
      // size limit is the only way the check can end.
      const std::string piece = sent == 0 ? "{\"notes\": \"" + std::string(65536, 'x') : std::string(65536, 'x');
      // Returning false ends the response. The server gives up after 300 MiB, or as soon as a
      // write fails because the client has closed.
      if (sent > (300ull << 20) || !sink.write(piece.data(), piece.size())) return false;
      sent += piece.size();
      return true;
    });
  });
  endless.start();
  auto endless_settings = settings();
  endless_settings.endpoint = endless.base_address() + "/latest.json";
  auto cut_off = Updater(endless_settings).check();
  // EXPECT rather than ASSERT, so the service below is still stopped even if the check wrongly
  // succeeds. The if keeps error() from being read on a success.
  EXPECT_FALSE(cut_off);
  if (!cut_off) {
    EXPECT_EQ(cut_off.error(), too_large);
  }
  endless.stop();
  // 16 MiB leaves room for data already buffered in transit past the 1 MiB limit. It is still far
  // below the 300 MiB the server would send to a client that kept reading.
  EXPECT_LT(sent, 16ull << 20) << "the client stopped reading soon after the limit";
}

TEST_F(UpdaterCheck, AnEndpointThatFailsKeepsTheHttpClientsTexts) {
  // Each status message ends with the request's url in parentheses, in the HTTP client's own
  // wording.
  const std::string endpoint = service->base_address() + "/download/updater/latest.json";
  const std::pair<int, std::string> statuses[] = {
      {404, "The update service answered 404 Not Found for url (" + endpoint + ")"},
      {500, "The update service answered 500 Internal Server Error for url (" + endpoint + ")"},
  };
  for (const auto& [status, error] : statuses) {
    serve_manifest(manifest_for("1.0.0").dump(), status);
    Updater updater(settings());
    EXPECT_EQ(updater.check().error(), error);
  }

  auto unreachable = settings();
  // closed_port gives a port with no listener, so the connection itself fails and the client's
  // "error sending request" text comes through unchanged.
  unreachable.endpoint = "https://127.0.0.1:" + std::to_string(qvx::testing::closed_port()) + "/latest.json";
  EXPECT_EQ(Updater(unreachable).check().error(), "error sending request for url (" + unreachable.endpoint + ")");
}

}  // namespace
}  // namespace qvx::updater
