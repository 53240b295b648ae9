#pragma once
// The self-updater: asks the update endpoint for the latest release, offers it
// when it is newer than the running version, downloads it beside the
// executable, accepts it only when its minisign signature verifies against the
// built-in public key, and puts it in the executable's place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/built_in.hpp"

namespace qvx::updater {

struct Settings {
  std::string endpoint{};         // the manifest's address
  std::string public_key{};       // Base64 of the minisign public-key file
  std::string current_version{};  // the running version, "X.Y.Z"
  std::filesystem::path executable{};  // the file an install replaces
  std::string platform = "linux-x86_64";
  std::uint64_t size_limit = 200ull << 20;
  std::chrono::milliseconds check_time_limit = std::chrono::seconds(30);
  std::chrono::milliseconds download_time_limit = std::chrono::minutes(30);
};

// The running program's settings: endpoint, key and version from the built-in
// configuration, and the executable behind /proc/self/exe.
std::expected<Settings, std::string> settings_for(const built_in::Config& config);

// A newer release, kept by the updater under `rid` until the process ends.
struct Offer {
  std::uint64_t rid = 0;
  std::string version{};
  std::string current_version{};
  std::optional<std::string> date{};
  std::optional<std::string> body{};
};

// {rid, version, currentVersion, date, body}
nlohmann::ordered_json to_json(const Offer& offer);

// Bytes of a download so far, and its announced size when the service gave one.
using Progress = std::function<void(std::uint64_t rid, std::uint64_t received, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  explicit Updater(Settings settings, Progress progress = {});
  ~Updater();  // a download not installed is removed
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // An offer when the manifest names a newer version, none for the same or an older one,
  // and none without asking when the program's folder cannot be written (logged once).
  std::expected<std::optional<Offer>, std::string> check();
  // Downloads and verifies the offer's release; it waits beside the executable.
  std::expected<void, std::string> download(std::uint64_t rid);
  // Puts the downloaded release in the executable's place.
  std::expected<void, std::string> install(std::uint64_t rid);
  std::expected<void, std::string> download_and_install(std::uint64_t rid);

  // Ends downloads under way and refuses new work (the program is closing).
  void cancel();

 private:
  struct Pending;
  std::expected<std::shared_ptr<Pending>, std::string> find(std::uint64_t rid);
  std::expected<void, std::string> download_locked(Pending& pending);
  std::expected<void, std::string> install_locked(Pending& pending);

  const Settings settings_;
  const Progress progress_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> unwritable_logged_{false};
  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Pending>> offers_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace qvx::updater
