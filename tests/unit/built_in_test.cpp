// The configuration the client is built with.
#include "core/built_in.hpp"

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qvx::built_in::Config;
using qvx::built_in::Version;

Config built() {
  auto config = qvx::built_in::build(qvx::page_files::embedded());
  if (!config) throw std::runtime_error(config.error());
  return std::move(*config);
}

std::string base64_decode(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto digit = alphabet.find(c);
    if (digit == std::string_view::npos) throw std::runtime_error("not Base64");
    value = (value << 6) | static_cast<unsigned>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(BuiltIn, IdentityAndPackage) {
  const Config config = built();
  EXPECT_EQ(config.product_name, "QVX Velmora Cloud");
  EXPECT_EQ(config.version, "0.1.6");
  EXPECT_EQ(config.identifier.size(), 20u);
  EXPECT_EQ(std::ranges::count(config.identifier, '.'), 2) << config.identifier;

  EXPECT_EQ(config.package.name, "QVX Velmora Cloud");
  EXPECT_EQ(config.package.version, (Version{.major = 0, .minor = 1, .patch = 6}));
  EXPECT_EQ(config.package.authors, "");
  EXPECT_EQ(config.package.description, "QVX Velmora Cloud \xE2\x80\x94 private desktop sync client");
  EXPECT_EQ(config.package.description.size(), 49u);
  EXPECT_EQ(config.package.package_name, "qvx-velmora-cloud");
}

TEST(BuiltIn, OneFixedWindowShowingThePage) {
  const Config config = built();
  ASSERT_EQ(config.app.windows.size(), 1u);
  const auto& window = config.app.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "QVX Velmora Cloud");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.width, 380.0);
  EXPECT_EQ(window.height, 560.0);
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.create);
  EXPECT_TRUE(window.visible && window.focus && window.decorations && window.closable);
  EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent || window.always_on_top ||
               window.skip_taskbar);

  // The page the window opens is one of the embedded files.
  const qvx::page_files::Provider provider(config.pages);
  EXPECT_EQ(provider.list().size(), qvx::page_files::embedded().assets.size());
  if (!provider.list().empty()) {
    EXPECT_TRUE(provider.get("/" + window.url));
  }
}

TEST(BuiltIn, DeclaredTrayIconHasNoMenuOfItsOwn) {
  const Config config = built();
  ASSERT_TRUE(config.app.tray_icon);
  const auto& tray = *config.app.tray_icon;
  EXPECT_EQ(tray.id, "main");
  EXPECT_EQ(tray.tooltip, "QVX Velmora Cloud");
  EXPECT_EQ(tray.title, std::nullopt);
  EXPECT_EQ(tray.icon_path, "icons/icon.png");
  EXPECT_TRUE(tray.icon_as_template);
  EXPECT_TRUE(tray.menu_on_left_click);
  EXPECT_TRUE(tray.show_menu_on_left_click);
}

TEST(BuiltIn, NoPolicyNoFreezingAndTheBridgeInjected) {
  const Config config = built();
  const auto& security = config.app.security;
  EXPECT_EQ(security.content_security_policy, std::nullopt);
  EXPECT_EQ(security.dev_content_security_policy, std::nullopt);
  EXPECT_FALSE(security.freeze_prototype);
  EXPECT_FALSE(security.asset_protocol.enabled);
  EXPECT_TRUE(security.asset_protocol.scope.empty());
  EXPECT_EQ(security.isolation, std::nullopt);
  EXPECT_TRUE(security.capabilities.empty());
  EXPECT_TRUE(security.headers.empty());

  EXPECT_TRUE(config.app.with_global_interfaces);
  EXPECT_EQ(config.global_interfaces,
            (std::vector<std::string>{"core", "autostart", "dialog", "opener", "process", "shell", "updater"}));
}

TEST(BuiltIn, BuildAndBundleSettings) {
  const Config config = built();
  EXPECT_EQ(config.build.page_folder, "../ui");
  EXPECT_EQ(config.build.dev_url, std::nullopt);
  EXPECT_EQ(config.build.before_build_command, std::nullopt);
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  EXPECT_EQ(config.bundle.external_programs, std::vector<std::string>{"bin/rclone"});
}

TEST(BuiltIn, UpdaterHasOneEndpointOnTheServiceAndAMinisignKey) {
  const Config config = built();
  ASSERT_EQ(config.plugins.size(), 1u);
  const auto& updater = config.plugins.at("updater");
  ASSERT_TRUE(updater.is_object());
  EXPECT_EQ(updater.size(), 2u);

  ASSERT_TRUE(config.base_address.starts_with("https://")) << config.base_address;
  EXPECT_FALSE(config.base_address.ends_with('/'));
  EXPECT_EQ(config.base_address.find('/', 8), std::string::npos) << config.base_address;
  EXPECT_EQ(updater["endpoints"], nlohmann::ordered_json::array({config.base_address + "/download/updater/latest.json"}));

  // The key is the Base64 of a minisign public-key file: a comment line naming the
  // key id, then the key itself ("Ed", the 8-byte key id, the 32-byte public key).
  ASSERT_TRUE(updater["pubkey"].is_string());
  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file.substr(0, newline);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  std::string key_line = file.substr(newline + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  const std::string key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string key_id;
  for (int k = 9; k >= 2; --k) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(key[static_cast<std::size_t>(k)]));
    key_id += hex;
  }
  EXPECT_EQ(comment.substr(prefix.size()), key_id);
}

TEST(BuiltIn, CarriesTheAccessRulesAndThePageFiles) {
  const Config config = built();
  EXPECT_EQ(config.access.allowed, qvx::access::build_rules().allowed);
  EXPECT_EQ(config.access.global_scopes.size(), 1u);
  EXPECT_EQ(config.pages.script_hashes, qvx::page_files::embedded().script_hashes);
}

TEST(BuiltIn, IconImageIs256SquareRgbaSharedByWindowAndTray) {
  if (!fs::is_regular_file(fs::path(QVX_SOURCE_DIR) / "icons" / "icon.png")) {
    GTEST_SKIP() << "this checkout has no icons/icon.png";
  }
  const Config config = built();
  EXPECT_EQ(config.window_icon.width, 256u);
  EXPECT_EQ(config.window_icon.height, 256u);
  EXPECT_EQ(config.window_icon.rgba.size(), 262144u);
  EXPECT_EQ(config.tray_icon.rgba.data(), config.window_icon.rgba.data());
  EXPECT_EQ(config.tray_icon.rgba.size(), config.window_icon.rgba.size());
  // A picture, not a blank: some pixels are seen and they are not all alike.
  const auto pixels = config.window_icon.rgba;
  EXPECT_TRUE(std::ranges::any_of(pixels, [](std::uint8_t b) { return b != 0; }));
  EXPECT_FALSE(std::equal(pixels.begin() + 4, pixels.end(), pixels.begin()));
}

TEST(BuiltIn, ReadsVersionTexts) {
  EXPECT_EQ(qvx::built_in::parse_version("0.1.6"), (Version{.major = 0, .minor = 1, .patch = 6}));
  EXPECT_EQ(qvx::built_in::parse_version("10.20.30-rc.1+build-7.x"),
            (Version{.major = 10, .minor = 20, .patch = 30, .pre_release = "rc.1", .build = "build-7.x"}));
  for (const auto text : {"", "0.1", "0.1.6.1", "0.1.x", "01.1.6", "0.1.6-", "0.1.6-01", "0.1.6+", "0.1.6-a..b",
                          " 0.1.6", "0.1.-6", "0.1.99999999999999999999999"}) {
    const auto version = qvx::built_in::parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_TRUE(version.error().starts_with("invalid version \"" + std::string(text) + "\": ")) << version.error();
  }
}

}  // namespace
