// Start at login: the XDG autostart entry, how its Exec line is written, and the
// page's autostart service through the router and the test bridge.
#include "core/autostart.hpp"

#include <glib.h>
#include <unistd.h>

#include <memory>

#include "bridge_process.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qvx::autostart::Manager;

constexpr const char* app_id = "com.example.qvxtest";

std::string entry_for(std::string_view exec) {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=QVX Velmora Cloud\nExec=" + std::string(exec) +
         "\nTerminal=false\nStartupNotify=false\n";
}

// What a desktop reads from the entry: GLib's key-file reading of Exec, the
// field code "%%" expanded, then the quoting (which follows the shell's).
std::vector<std::string> parsed_exec(const std::string& entry) {
  std::unique_ptr<GKeyFile, decltype(&g_key_file_free)> file(g_key_file_new(), g_key_file_free);
  if (!g_key_file_load_from_data(file.get(), entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) return {};
  std::unique_ptr<char, decltype(&g_free)> exec(g_key_file_get_string(file.get(), "Desktop Entry", "Exec", nullptr),
                                                 g_free);
  if (!exec) return {};
  std::string expanded = exec.get();
  for (auto at = expanded.find("%%"); at != std::string::npos; at = expanded.find("%%", at + 1)) expanded.erase(at, 1);
  char** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) return {};
  std::vector<std::string> args(argv, argv + g_strv_length(argv));
  g_strfreev(argv);
  return args;
}

class Autostart : public qvx::testing::TempHome {
 protected:
  fs::path folder() const { return root / "config" / "autostart"; }
  fs::path entry() const { return folder() / (std::string(app_id) + ".desktop"); }
  Manager manager(fs::path executable = "/opt/qvx/qvx_velmora_cloud") const {
    return Manager(app_id, "QVX Velmora Cloud", std::move(executable));
  }
};

TEST(AutostartExec, QuotesAndEscapesAsDesktopEntriesWant) {
  struct Case {
    std::string_view path;
    std::string_view exec_line;  // as it stands in the file, after the string escapes
  };
  const Case cases[] = {
      {"/usr/lib/qvx/qvx_velmora_cloud", "/usr/lib/qvx/qvx_velmora_cloud"},
      {"/home/me/My Apps/qvx", R"("/home/me/My Apps/qvx")"},
      {"/opt/it's/qvx", R"("/opt/it's/qvx")"},
      {R"(/opt/a"b/qvx)", R"("/opt/a\\"b/qvx")"},
      {"/opt/$HOME/`x`/qvx", R"("/opt/\\$HOME/\\`x\\`/qvx")"},
      {R"(/opt/a\b/qvx)", R"("/opt/a\\\\b/qvx")"},
      {"/opt/100%/qvx", "/opt/100%%/qvx"},
      {"/opt/50% off/qvx", R"("/opt/50%% off/qvx")"},
      {"/opt/line\nbreak/qvx", R"("/opt/line\nbreak/qvx")"},
      {"/opt/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/qvx", "\"/opt/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC/qvx\""},
  };
  for (const auto& c : cases) {
    const auto text = Manager(app_id, "QVX Velmora Cloud", std::string(c.path)).entry_text();
    ASSERT_TRUE(text) << c.path;
    EXPECT_EQ(*text, entry_for(c.exec_line)) << c.path;
    EXPECT_EQ(parsed_exec(*text), std::vector<std::string>{std::string(c.path)}) << c.path;
  }
  const auto invalid = Manager(app_id, "QVX Velmora Cloud", "/opt/\xFF/qvx").entry_text();
  EXPECT_EQ(invalid, std::unexpected(std::string("the program's path is not valid UTF-8: /opt/\xEF\xBF\xBD/qvx")));
}

TEST_F(Autostart, EnableWritesTheEntryOnceAndDisableRemovesIt) {
  const auto autostart = manager("/home/me/My Apps/qvx");
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), true);
  EXPECT_EQ(qvx::testing::read_file(entry()), entry_for(R"("/home/me/My Apps/qvx")"));
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms(0644));

  // Enabling again replaces the whole entry and leaves nothing beside it.
  qvx::testing::write_file(entry(), "[Desktop Entry]\nExec=/somewhere/else --with-arguments and a much longer tail\n");
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(qvx::testing::read_file(entry()), entry_for(R"("/home/me/My Apps/qvx")"));
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  EXPECT_TRUE(autostart.disable()) << "no entry is fine";
}

TEST_F(Autostart, WithoutXdgConfigHomeTheEntryLivesUnderHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(manager().enable());
  EXPECT_TRUE(fs::exists(home / ".config" / "autostart" / (std::string(app_id) + ".desktop")));
  EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, FailuresNameThePathAndTheSystemError) {
  fs::create_directories(root / "config");
  // The autostart folder is a file: nothing can be looked up in it or written to it.
  qvx::testing::write_file(folder(), "not a folder");
  EXPECT_EQ(manager().is_enabled().error(), entry().string() + ": Not a directory (os error 20)");
  EXPECT_EQ(manager().enable().error(), folder().string() + ": Not a directory (os error 20)");

  // The folder is a link to nowhere: no entry, and it cannot be created there.
  fs::remove(folder());
  fs::create_symlink(root / "missing" / "autostart", folder());
  EXPECT_EQ(manager().is_enabled(), false);
  EXPECT_EQ(manager().enable().error(), folder().string() + ": File exists (os error 17)");
}

TEST_F(Autostart, TheInstalledProgramIsStartedThroughItsLauncher) {
  const auto program = root / "prefix" / "lib" / "qvx-velmora-cloud" / "qvx_velmora_cloud";
  const auto launcher = root / "prefix" / "bin" / "qvx-velmora-cloud";
  fs::create_directories(program.parent_path());
  fs::create_directories(launcher.parent_path());
  qvx::testing::write_file(program, "");
  EXPECT_EQ(qvx::autostart::launch_path_for(program), program) << "no launcher";

  fs::create_symlink("../lib/qvx-velmora-cloud/qvx_velmora_cloud", launcher);
  EXPECT_EQ(qvx::autostart::launch_path_for(program), launcher);

  fs::remove(launcher);
  qvx::testing::write_file(root / "other", "");
  fs::create_symlink(root / "other", launcher);
  EXPECT_EQ(qvx::autostart::launch_path_for(program), program) << "a launcher of something else";

  fs::remove(launcher);
  qvx::testing::write_file(launcher, "#!/bin/sh\n");
  EXPECT_EQ(qvx::autostart::launch_path_for(program), program) << "a launcher that is no link";

  const auto elsewhere = root / "build" / "qvx_velmora_cloud";
  EXPECT_EQ(qvx::autostart::launch_path_for(elsewhere), elsewhere);
}

qvx::plugins::Answer route(const qvx::plugins::Router& router, std::string_view name) {
  std::optional<qvx::plugins::Answer> answer;
  router.route(name, nlohmann::json::object(), {}, [&](qvx::plugins::Answer a) { answer = std::move(a); });
  return answer.value_or(std::unexpected(std::string("no answer")));
}

TEST_F(Autostart, ThePageServiceStartsThisExecutable) {
  qvx::plugins::Router router(qvx::access::build_rules());
  qvx::autostart::provide(router, app_id, "QVX Velmora Cloud");
  EXPECT_EQ(route(router, "plugin:autostart|is_enabled"), nlohmann::ordered_json(false));
  EXPECT_EQ(route(router, "plugin:autostart|enable"), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(route(router, "plugin:autostart|is_enabled"), nlohmann::ordered_json(true));
  EXPECT_EQ(qvx::testing::read_file(entry()), entry_for(fs::canonical("/proc/self/exe").string()));
  EXPECT_EQ(route(router, "plugin:autostart|disable"), nlohmann::ordered_json(nullptr));
  EXPECT_FALSE(fs::exists(entry()));

  qvx::testing::write_file(root / "config" / "autostart", "");
  fs::remove_all(folder());
  fs::create_directories(root / "config");
  qvx::testing::write_file(folder(), "not a folder");
  EXPECT_EQ(route(router, "plugin:autostart|is_enabled"),
            std::unexpected(entry().string() + ": Not a directory (os error 20)"));
}

TEST_F(Autostart, TheTestBridgeServesIt) {
  const qvx::testing::BridgeProcess bridge({"--service", "https://127.0.0.1:9"});
  EXPECT_EQ(bridge.invoke("plugin:autostart|enable"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
  const auto written = fs::path(qvx::testing::read_file(root / "config" / "autostart" / "com.qvxvelmora.cloud.desktop"));
  EXPECT_NE(written.string().find("\nExec=" + fs::canonical(QVX_TEST_BRIDGE_PATH).string() + "\n"), std::string::npos)
      << written;
}

}  // namespace
