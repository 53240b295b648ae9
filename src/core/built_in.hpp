#pragma once
// The configuration the client is built with: identity, the one window, the
// declared tray icon, security, bundle and updater settings, the icon image, the
// access rules and the page files. Fixed at build time; nothing of it is read
// from outside the executable, and nothing changes it after start-up.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/access.hpp"
#include "core/page_files.hpp"

namespace qvx::built_in {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release{};
  std::string build{};

  bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; the error names what does not parse.
std::expected<Version, std::string> parse_version(std::string_view text);

struct PackageInfo {
  std::string name{};
  Version version{};
  std::string authors{};
  std::string description{};
  std::string package_name{};
};

struct Window {
  std::string label{};
  std::string title{};
  std::string url{};  // a page of the embedded page files
  double width = 0;   // of the content area, in logical pixels
  double height = 0;
  bool center = false;
  bool resizable = true;
  bool create = true;  // at start-up
  // What the window is like where the configuration keeps the usual defaults.
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool skip_taskbar = false;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
};

// The tray icon the shell creates while it is built; it carries no menu of the client's.
struct TrayIcon {
  std::string id{};
  std::string icon_path{};  // the source picture; at run time the icon image carries its pixels
  std::optional<std::string> title{};
  std::optional<std::string> tooltip{};
  bool icon_as_template = false;
  bool menu_on_left_click = false;
  bool show_menu_on_left_click = false;
};

struct AssetProtocol {
  bool enabled = false;
  std::vector<std::string> scope{};
};

struct Security {
  std::optional<std::string> content_security_policy{};
  std::optional<std::string> dev_content_security_policy{};
  bool freeze_prototype = false;
  AssetProtocol asset_protocol{};
  std::optional<std::string> isolation{};  // an isolation page between page and shell; none
  std::vector<std::string> capabilities{};
  std::map<std::string, std::string> headers{};
};

struct AppSettings {
  std::vector<Window> windows{};
  Security security{};
  std::optional<TrayIcon> tray_icon{};
  bool with_global_interfaces = false;
};

struct BuildSettings {
  std::string page_folder{};
  std::optional<std::string> dev_url{};
  std::optional<std::string> before_build_command{};
};

struct BundleSettings {
  std::vector<std::string> icons{};
  std::vector<std::string> external_programs{};
};

struct Image {
  std::span<const std::uint8_t> rgba{};  // 4 bytes a pixel: red, green, blue, alpha
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The application icon, decoded from "icons/icon.png" when the client was built.
Image application_icon();

struct Config {
  std::string product_name{};
  std::string version{};
  std::string identifier{};
  AppSettings app{};
  BuildSettings build{};
  BundleSettings bundle{};
  std::map<std::string, nlohmann::ordered_json> plugins{};  // by service name
  PackageInfo package{};
  Image window_icon{};
  Image tray_icon{};
  page_files::PageFileSet pages{};
  // The shell's scripts that build the page's bridge, injected in this order.
  std::vector<std::string> global_interfaces{};
  access::Rules access{};
  // "https://" + the service host: the service's web application.
  std::string base_address{};
};

// Where the updater finds the manifest of the latest release, below the base address.
inline constexpr std::string_view updater_manifest_path = "/download/updater/latest.json";

// Assembles the whole configuration from constants and the page files handed in.
// It fails only if a constant does not parse; the text names it and where.
std::expected<Config, std::string> build(page_files::PageFileSet pages);

}  // namespace qvx::built_in
