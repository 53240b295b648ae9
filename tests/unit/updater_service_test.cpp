// The page's updater calls through the shared router, as the window and the
// test bridge route them.
#include <future>
#include <thread>

#include "core/access.hpp"
#include "core/updater_service.hpp"
#include "updater_fixture.hpp"

namespace qvx::updater {
namespace {

using qvx::testing::read_file;

class UpdaterService : public qvx::testing::UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    // Each test gets a fresh updater, built from the fixture's settings, registered on this
    // fixture's router.
    provide(router, std::make_unique<Updater>(settings()));
  }

  struct Answered {
    plugins::Answer answer;
    std::thread::id thread;
  };
  // Routes the call and blocks until the reply callback runs, which may be on another thread; the
  // promise is captured by reference, so waiting on the future here keeps it alive until then. The
  // replying thread is recorded so tests can tell where the work ran.
  Answered call(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
    std::promise<Answered> promise;
    auto future = promise.get_future();
    router.route(name, args, plugins::Caller{}, [&promise](plugins::Answer answer) {
      promise.set_value({std::move(answer), std::this_thread::get_id()});
    });
    return future.get();
  }

  plugins::Router router{access::build_rules()};
};

TEST_F(UpdaterService, ChecksAndInstallsOffTheCallersThread) {
  const auto checked = call("plugin:updater|check");
  ASSERT_TRUE(checked.answer) << checked.answer.error();
  // The reply came from a thread other than the test's own.
  EXPECT_NE(checked.thread, std::this_thread::get_id());
  const auto& offer = *checked.answer;
  EXPECT_EQ(offer["version"], "9.9.9");
  EXPECT_EQ(offer["currentVersion"], "0.1.6");
  // The offer id is handed back as "rid" in the later calls, so it must be an unsigned number.
  ASSERT_TRUE(offer["rid"].is_number_unsigned());

  const auto installed = call("plugin:updater|download_and_install", {{"rid", offer["rid"]}});
  ASSERT_TRUE(installed.answer) << installed.answer.error();
  // A finished install answers with JSON null.
  EXPECT_EQ(*installed.answer, nullptr);
  EXPECT_NE(installed.thread, std::this_thread::get_id());
  EXPECT_EQ(read_file(executable), new_program);
}

TEST_F(UpdaterService, DownloadAndInstallAreSeparateStepsToo) {
  const auto offer = call("plugin:updater|check").answer;
  ASSERT_TRUE(offer);
  const nlohmann::json rid = {{"rid", (*offer)["rid"]}};
  ASSERT_TRUE(call("plugin:updater|download", rid).answer);
  // Downloading alone leaves the executable untouched; only install replaces it.
  EXPECT_EQ(read_file(executable), old_program);
  ASSERT_TRUE(call("plugin:updater|install", rid).answer);
  EXPECT_EQ(read_file(executable), new_program);
}

TEST_F(UpdaterService, NoOfferAnswersNullAndAnUnknownOfferIsAnError) {
  // The manifest's version equals the current 0.1.6, so there is nothing newer to offer.
  serve_manifest(nlohmann::json{{"version", "0.1.6"},
                                {"platforms", {{"linux-x86_64", {{"url", "https://127.0.0.1/r"}, {"signature", "s"}}}}}}
                     .dump());
  const auto checked = call("plugin:updater|check").answer;
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, nullptr);

  // A well-formed id that was never offered is a distinct error from a malformed or missing one.
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", 7}}).answer.error(),
            "There is no update offer with the id 7");
  // A missing id, a string id and a negative id all count as naming no offer.
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"rid", "1"}}, nlohmann::json{{"rid", -1}}}) {
    EXPECT_EQ(call("plugin:updater|install", args).answer.error(), "The call names no update offer (rid)") << args;
  }
}

}  // namespace
}  // namespace qvx::updater
