#include "core/built_in.hpp"

#include <charconv>
#include <source_location>
#include <utility>

#include "core/built_in_settings.hpp"  // generated: the service host and the updater key of this build

namespace qvx::built_in {

namespace {

constexpr std::string_view product_name = "QVX Velmora Cloud";
constexpr std::string_view version_text = "0.1.6";

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Dot-separated identifiers of letters, digits and "-"; numbers before the "+" have no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view text, std::string_view part, bool numbers_strict) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view identifier = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (identifier.empty()) return std::unexpected("empty identifier in " + std::string(part));
    for (const char c : identifier) {
      if (!is_identifier_char(c)) return std::unexpected("unexpected character '" + std::string(1, c) + "' in " + std::string(part));
    }
    if (numbers_strict && all_digits(identifier) && identifier.size() > 1 && identifier[0] == '0') {
      return std::unexpected("leading zero in " + std::string(part));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
  const auto fail = [&](const std::string& reason) {
    return std::unexpected("invalid version \"" + std::string(text) + "\": " + reason);
  };
  std::string_view rest = text;
  std::string_view build;
  std::string_view pre;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (auto checked = check_identifiers(build, "build metadata", false); !checked) return fail(checked.error());
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (auto checked = check_identifiers(pre, "pre-release version", true); !checked) return fail(checked.error());
  }
  Version version{.pre_release = std::string(pre), .build = std::string(build)};
  std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view names[] = {"major", "minor", "patch"};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t dot = k < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return fail("missing " + std::string(names[k]) + " version number");
    const std::string_view number = rest.substr(0, dot);
    if (!all_digits(number)) return fail("the " + std::string(names[k]) + " version number is not a number");
    if (number.size() > 1 && number[0] == '0') return fail("leading zero in the " + std::string(names[k]) + " version number");
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), *parts[k]);
    if (error != std::errc{} || end != number.data() + number.size()) {
      return fail("the " + std::string(names[k]) + " version number is too large");
    }
    rest = k < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return version;
}

std::expected<Config, std::string> build(page_files::PageFileSet pages) {
  Config config;

  config.product_name = product_name;
  config.version = version_text;
  config.identifier = "com.qvxvelmora.cloud";

  config.app.windows.push_back(Window{
      .label = "main",
      .title = std::string(product_name),
      .url = "index.html",
      .width = 380.0,
      .height = 560.0,
      .center = true,
      .resizable = false,
      .create = true,
  });
  config.app.tray_icon = TrayIcon{
      .id = "main",
      .icon_path = "icons/icon.png",
      .title = std::nullopt,
      .tooltip = std::string(product_name),
      .icon_as_template = true,
      .menu_on_left_click = true,
      .show_menu_on_left_click = true,
  };
  // The page is our own, served from inside the executable; it sends no policy
  // and gets no prototype freezing, so that the injected bridge scripts run as written.
  config.app.security = Security{};
  config.app.with_global_interfaces = true;

  config.build = BuildSettings{.page_folder = "../ui"};
  config.bundle = BundleSettings{
      .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
      .external_programs = {"bin/rclone"},
  };

  config.base_address = "https://" + std::string(settings::service_host);
  config.plugins["updater"] = nlohmann::ordered_json{
      {"endpoints", {config.base_address + std::string(updater_manifest_path)}},
      {"pubkey", std::string(settings::updater_pubkey)},
  };

  config.pages = std::move(pages);

  auto version = parse_version(version_text);
  if (!version) {
    const auto where = std::source_location::current();
    return std::unexpected(version.error() + " (" + where.file_name() + ":" + std::to_string(where.line()) + ")");
  }
  config.package = PackageInfo{
      .name = std::string(product_name),
      .version = std::move(*version),
      .authors = "",
      .description = "QVX Velmora Cloud \u2014 private desktop sync client",
      .package_name = "qvx-velmora-cloud",
  };

  config.access = access::build_rules();

  config.window_icon = application_icon();
  config.tray_icon = config.window_icon;
  config.global_interfaces = {"core", "autostart", "dialog", "opener", "process", "shell", "updater"};
  return config;
}

}  // namespace qvx::built_in
