// The services that need no display, through the router both hosts use: the
// configuration's identity, path text operations, the updater's refusal, and
// what stays refused or unprovided.
#include "core/plugin_services.hpp"

#include "test_support.hpp"

namespace {

using qvx::plugins::Answer;
using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Routes with the default caller and, unless told otherwise, an empty object as arguments. A call
// that never answers yields "no answer".
Answer route(const qvx::plugins::Router& router, std::string_view name, const Json& args = Json::object()) {
  std::optional<Answer> answer;
  router.route(name, args, qvx::plugins::Caller{}, [&](Answer a) { answer = std::move(a); });
  return answer.value_or(std::unexpected(std::string("no answer")));
}

// Shorthand for an expected error answer.
Answer failure(std::string text) { return std::unexpected(std::move(text)); }

class PluginServices : public ::testing::Test {
 protected:
  // The configuration is built from the embedded page files first. The ASSERT ends the set-up on a
  // build error, before a router is made from a configuration that does not exist.
  void SetUp() override {
    auto built = qvx::built_in::build(qvx::page_files::embedded());
    ASSERT_TRUE(built) << built.error();
    config_ = std::move(*built);
    // The router takes its access rules from the built configuration, so it can only be made after
    // `config_` is filled; hence the optional.
    router_.emplace(config_.access);
    // The app, path and updater-refusal services are all provided here, in that order. Any name
    // outside them is either refused by the rules or answered as not provided.
    qvx::plugins::provide_app(*router_, config_);
    qvx::plugins::provide_path(*router_);
    qvx::plugins::provide_updater_unavailable(*router_);
  }

  qvx::built_in::Config config_;
  std::optional<qvx::plugins::Router> router_;
};

TEST_F(PluginServices, AnswersEachRoutedName) {
  struct Case {
    std::string_view name;
    Json args;
    Answer expected;
  };
  // Path cases worth noting: `extname` gives only the last extension ("gz" of ".tar.gz"), a
  // trailing slash does not stop `basename`, `dirname` of "/" is an error, and a list holding a
  // non-string fails as a whole. The last five cases separate names the rules refuse from names
  // the rules grant that no service here provides.
  const Case cases[] = {
      {"plugin:app|name", {}, Ordered("QVX Velmora Cloud")},
      {"plugin:app|identifier", {}, Ordered("com.qvxvelmora.cloud")},
      {"plugin:app|version", {}, Ordered("0.1.6")},
      {"plugin:app|shell_version", {}, Ordered("0.1.6")},
      {"plugin:app|supports_multiple_windows", {}, Ordered(true)},
      {"plugin:app|bundle_type", {}, Ordered(nullptr)},
      {"plugin:path|join", {{"paths", {"/home/ada", "QVX Velmora Cloud", "日本 é 🎉.txt"}}},
       Ordered("/home/ada/QVX Velmora Cloud/日本 é 🎉.txt")},
      {"plugin:path|join", {{"paths", {"a", 7}}},
       failure("Command plugin:path|join needs the argument paths as a list of strings")},
      {"plugin:path|normalize", {{"path", "/a/./b/../c/"}}, Ordered("/a/c")},
      {"plugin:path|basename", {{"path", "/a/b/report.tar.gz"}}, Ordered("report.tar.gz")},
      {"plugin:path|basename", {{"path", "/a/b/"}}, Ordered("b")},
      {"plugin:path|dirname", {{"path", "/a/b/c"}}, Ordered("/a/b")},
      {"plugin:path|dirname", {{"path", "/"}}, failure("path has no parent")},
      {"plugin:path|extname", {{"path", "/a/report.tar.gz"}}, Ordered("gz")},
      {"plugin:path|extname", {{"path", "/a/README"}}, failure("path has no extension")},
      {"plugin:path|is_absolute", {{"path", "relative/x"}}, Ordered(false)},
      {"plugin:path|basename", {}, failure("Command plugin:path|basename needs the argument path, which is missing")},
      {"plugin:path|resolve_directory", {{"directory", "nowhere"}}, failure("unknown folder: nowhere")},
      {"plugin:updater|check", {},
       failure("plugin:updater|check is not available: this build of QVX Velmora Cloud has no updater")},
      {"plugin:updater|download_and_install", {},
       failure("plugin:updater|download_and_install is not available: this build of QVX Velmora Cloud has no updater")},
      // Refused by the rules, and granted but provided by no service of this client.
      {"plugin:opener|open_path", {}, failure("Command plugin:opener|open_path not allowed by ACL")},
      {"plugin:app|app_hide", {}, failure("Command plugin:app|app_hide not allowed by ACL")},
      {"plugin:made_up|thing", {}, failure("Command plugin:made_up|thing not allowed by ACL")},
      {"plugin:menu|new", {}, failure("QVX Velmora Cloud does not provide plugin:menu|new")},
      {"plugin:image|size", {}, failure("QVX Velmora Cloud does not provide plugin:image|size")},
  };
  // The arguments are dumped into the failure message because several cases share one name.
  for (const auto& c : cases) EXPECT_EQ(route(*router_, c.name, c.args), c.expected) << c.name << " " << c.args.dump();
}

TEST_F(PluginServices, ResolvesTheUsersFolders) {
  // Each test runs in a process of its own, and GLib reads HOME on first use.
  ::setenv("HOME", "/tmp/qvx-home-é", 1);
  // The `path` argument is joined under the resolved home folder, non-ASCII text kept as is.
  EXPECT_EQ(route(*router_, "plugin:path|resolve_directory", {{"directory", "home"}, {"path", "日本"}}),
            Ordered("/tmp/qvx-home-é/日本"));
}

}  // namespace
