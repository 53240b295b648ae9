#include "core/updater.hpp"

#include <utility>

#include "core/files.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/minisign.hpp"
#include "core/text.hpp"
#include "core/updater_install.hpp"
#include "core/updater_manifest.hpp"
#include "core/version_order.hpp"

namespace qvx::updater {

namespace {

constexpr std::uint64_t mebibyte = 1ull << 20;
// A manifest names one release in a few hundred bytes; whatever is far larger
// is not one, and is not taken into memory.
constexpr std::uint64_t manifest_size_limit = mebibyte;
// Progress goes out in steps of this many bytes, and once at the end.
constexpr std::uint64_t progress_step = 256 * 1024;

std::string cancelled_text() { return "The update was stopped because the client is closing"; }

std::string size_text(std::uint64_t bytes) {
  return bytes % mebibyte == 0 ? std::to_string(bytes / mebibyte) + " MiB" : std::to_string(bytes) + " bytes";
}

// A GET whose answer has a 2xx status; the failures keep the HTTP client's texts.
std::expected<http::Response, std::string> fetch(const std::string& url, std::chrono::milliseconds limit,
                                                 std::vector<std::pair<std::string, std::string>> headers) {
  auto client = http::Client::build(limit);
  if (!client) return std::unexpected(client.error());
  // It carries no credential: releases may be served from wherever the service sends them.
  auto response = std::move(*client).send(
      {.method = "GET", .url = url, .headers = std::move(headers), .redirects = http::Redirects::anywhere});
  if (!response) return std::unexpected(response.error());
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected("The update service answered " + http::status_text(response->status()) + " for url (" +
                           url + ")");
  }
  return response;
}

std::optional<std::uint64_t> content_length(const http::Response& response) {
  const auto value = response.header("Content-Length");
  if (!value || value->empty() || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 19) {
    return std::nullopt;
  }
  return std::stoull(*value);
}

// The trusted comment the release tool signs with each release file.
std::string release_comment(std::string_view version, std::string_view platform) {
  return "qvx-velmora-cloud " + std::string(version) + " " + std::string(platform);
}

// The manifest's text, decoded as any answer's text is, read only up to its limit.
std::expected<std::string, std::string> read_manifest(http::Response response) {
  const auto too_large = [] {
    return std::unexpected("The update manifest is larger than " + size_text(manifest_size_limit));
  };
  if (const auto total = content_length(response); total && *total > manifest_size_limit) return too_large();
  const auto content_type = response.header("Content-Type");
  std::string bytes;
  auto streamed = std::move(response).stream([&](std::string_view piece) -> std::expected<void, std::string> {
    if (bytes.size() + piece.size() > manifest_size_limit) return too_large();
    bytes += piece;
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  return http::decode_body(bytes, content_type);
}

}  // namespace

struct Updater::Pending {
  std::uint64_t rid;
  Release release;
  std::mutex busy;  // one download or install of an offer at a time
  std::optional<StagedFile> downloaded{};
};

std::expected<Settings, std::string> settings_for(const built_in::Config& config) {
  const auto plugin = config.plugins.find("updater");
  if (plugin == config.plugins.end()) return std::unexpected(std::string("the configuration has no updater settings"));
  const auto& endpoints = plugin->second.value("endpoints", nlohmann::ordered_json::array());
  if (!endpoints.is_array() || endpoints.size() != 1 || !endpoints[0].is_string() ||
      !plugin->second.value("pubkey", nlohmann::ordered_json()).is_string()) {
    return std::unexpected(std::string("the updater settings need one endpoint and a public key"));
  }
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("the program's executable cannot be found: " + text::os_error_text(error.value()));
  return Settings{
      .endpoint = endpoints[0].get<std::string>(),
      .public_key = plugin->second["pubkey"].get<std::string>(),
      .current_version = config.version,
      .executable = std::move(executable),
  };
}

nlohmann::ordered_json to_json(const Offer& offer) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  return {{"rid", offer.rid},
          {"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", text_or_null(offer.date)},
          {"body", text_or_null(offer.body)}};
}

Updater::Updater(Settings settings, Progress progress) : settings_(std::move(settings)), progress_(std::move(progress)) {}

Updater::~Updater() = default;

void Updater::cancel() { cancelled_ = true; }

std::expected<std::optional<Offer>, std::string> Updater::check() {
  if (cancelled_) return std::unexpected(cancelled_text());
  // An update that could never be installed is not offered: a system-wide
  // install belongs to its package manager. Said once, not every six hours.
  if (auto writable = check_writable_folder(settings_.executable); !writable) {
    if (!unwritable_logged_.exchange(true)) log::append("No update is offered: " + writable.error());
    return std::optional<Offer>();
  }
  const auto current = built_in::parse_version(settings_.current_version);
  if (!current) return std::unexpected(current.error());
  auto response = fetch(settings_.endpoint, settings_.check_time_limit, {{"Accept", "application/json"}});
  if (!response) return std::unexpected(response.error());
  auto body = read_manifest(std::move(*response));
  if (!body) return std::unexpected(body.error());
  auto release = parse_manifest(*body, settings_.platform);
  if (!release) return std::unexpected(release.error());
  // Never a downgrade, and never the running version again.
  if (version_order::compare(release->version, *current) <= 0) return std::optional<Offer>();

  std::lock_guard lock(mutex_);
  Offer offer{.rid = next_rid_++,
              .version = release->version_text,
              .current_version = settings_.current_version,
              .date = release->pub_date,
              .body = release->notes};
  offers_.emplace(offer.rid, std::make_shared<Pending>(offer.rid, std::move(*release)));
  return offer;
}

std::expected<std::shared_ptr<Updater::Pending>, std::string> Updater::find(std::uint64_t rid) {
  if (cancelled_) return std::unexpected(cancelled_text());
  std::lock_guard lock(mutex_);
  const auto found = offers_.find(rid);
  if (found == offers_.end()) return std::unexpected("There is no update offer with the id " + std::to_string(rid));
  return found->second;
}

std::expected<void, std::string> Updater::download(std::uint64_t rid) {
  auto pending = find(rid);
  if (!pending) return std::unexpected(pending.error());
  std::lock_guard lock((*pending)->busy);
  return download_locked(**pending);
}

std::expected<void, std::string> Updater::install(std::uint64_t rid) {
  auto pending = find(rid);
  if (!pending) return std::unexpected(pending.error());
  std::lock_guard lock((*pending)->busy);
  return install_locked(**pending);
}

std::expected<void, std::string> Updater::download_and_install(std::uint64_t rid) {
  auto pending = find(rid);
  if (!pending) return std::unexpected(pending.error());
  std::lock_guard lock((*pending)->busy);
  if (auto downloaded = download_locked(**pending); !downloaded) return downloaded;
  return install_locked(**pending);
}

std::expected<void, std::string> Updater::download_locked(Pending& pending) {
  pending.downloaded.reset();  // a second download starts afresh
  auto staged = StagedFile::create(settings_.executable);
  if (!staged) return std::unexpected(staged.error());
  auto response = fetch(pending.release.url, settings_.download_time_limit, {});
  if (!response) return std::unexpected(response.error());

  const auto total = content_length(*response);
  const auto too_large = [&] { return std::unexpected("The update is larger than " + size_text(settings_.size_limit)); };
  if (total && *total > settings_.size_limit) return too_large();
  std::uint64_t received = 0, reported = 0;
  auto streamed = std::move(*response).stream([&](std::string_view piece) -> std::expected<void, std::string> {
    if (cancelled_) return std::unexpected(cancelled_text());
    received += piece.size();
    if (received > settings_.size_limit) return too_large();
    if (auto written = files::write_all(staged->fd(), piece); !written) {
      return std::unexpected("Could not save the update: " + written.error());
    }
    if (progress_ && received - reported >= progress_step) {
      reported = received;
      progress_(pending.rid, received, total);
    }
    return {};
  });
  if (!streamed) return std::unexpected(streamed.error());
  if (progress_ && reported != received) progress_(pending.rid, received, total);

  const auto key = minisign::parse_public_key(settings_.public_key);
  const auto verified = key ? minisign::verify_file_and_comment(*key, pending.release.signature, staged->path())
                            : std::expected<std::string, std::string>(std::unexpected(key.error()));
  if (!verified) return std::unexpected("The update's signature did not verify: " + verified.error());
  // The signature vouches for a file, not for the version the manifest puts on
  // it: an older signed release offered as a newer one must not go in.
  if (const auto wanted = release_comment(pending.release.version_text, settings_.platform); *verified != wanted) {
    return std::unexpected("The update's signature is for another release: it names \"" + *verified +
                           "\", the offer is \"" + wanted + "\"");
  }
  pending.downloaded = std::move(*staged);
  return {};
}

std::expected<void, std::string> Updater::install_locked(Pending& pending) {
  if (cancelled_) return std::unexpected(cancelled_text());
  if (!pending.downloaded) return std::unexpected(std::string("The update has not been downloaded yet"));
  auto staged = std::move(*pending.downloaded);
  pending.downloaded.reset();
  return std::move(staged).install();
}

}  // namespace qvx::updater
