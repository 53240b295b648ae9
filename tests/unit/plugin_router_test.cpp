// Routing of the page's service calls: the access rules decide before any
// service runs, and a granted name that nothing provides gets a clear answer.
#include "core/plugin_router.hpp"

#include "test_support.hpp"

namespace {

using qvx::plugins::Answer;
using qvx::plugins::Caller;
using qvx::plugins::Router;

// Routes one call with the arguments {"value": 7} and counts the replies, since every routed call
// must answer exactly once, refusals included. If the callback never fires, the "no answer" error
// comes back, so the comparison fails with a readable value instead of an exception from
// `value()`.
Answer route(const Router& router, std::string_view name, const Caller& caller = {}) {
  std::optional<Answer> answer;
  int replies = 0;
  router.route(name, nlohmann::json{{"value", 7}}, caller, [&](Answer a) {
    ++replies;
    answer = std::move(a);
  });
  EXPECT_EQ(replies, 1) << name;
  return answer.value_or(std::unexpected(std::string("no answer")));
}

// The rules grant `plugin:app|version` to the default caller, but not to another window and
// webview, nor to a caller whose origin is not local. A refusal and a granted name that nothing
// provides get different texts, so the tray case shows the rules passed it.
TEST(PluginRouter, ChecksTheRulesThenRoutesToTheService) {
  Router router(qvx::access::build_rules());
  // Counts runs of `echo`. It must end at 1, proving that no refused call reached a service, even
  // a provided one.
  int ran = 0;
  const auto echo = [&ran](const nlohmann::json& args, qvx::plugins::Reply reply) {
    ++ran;
    reply(nlohmann::ordered_json(args.at("value")));
  };
  router.provide("plugin:app|version", echo);
  router.provide("plugin:shell|execute", echo);  // provided, but the rules never grant it

  struct Case {
    std::string_view name;
    Caller caller;
    Answer expected;
  };
  // Same default window and webview as `{}`, only the origin differs; this isolates the origin
  // check.
  const Caller remote{.origin = {.local = false, .url = "https://evil.example/"}};
  const Case cases[] = {
      {"plugin:app|version", {}, nlohmann::ordered_json(7)},
      {"plugin:app|version", {.window = "other", .webview = "other"},
       std::unexpected(std::string("Command plugin:app|version not allowed by ACL"))},
      {"plugin:app|version", remote, std::unexpected(std::string("Command plugin:app|version not allowed by ACL"))},
      {"plugin:shell|execute", {}, std::unexpected(std::string("Command plugin:shell|execute not allowed by ACL"))},
      {"plugin:tray|new", {}, std::unexpected(std::string("QVX Velmora Cloud does not provide plugin:tray|new"))},
  };
  for (const auto& c : cases) EXPECT_EQ(route(router, c.name, c.caller), c.expected) << c.name;
  // Only the first case is both granted and provided.
  EXPECT_EQ(ran, 1);
}

// A second `provide` under the same name replaces the first handler; it does not add another one
// or get rejected.
TEST(PluginRouter, ALaterHandlerReplacesTheEarlier) {
  Router router(qvx::access::build_rules());
  router.provide("plugin:app|name", [](const nlohmann::json&, qvx::plugins::Reply reply) { reply("first"); });
  router.provide("plugin:app|name", [](const nlohmann::json&, qvx::plugins::Reply reply) { reply("second"); });
  EXPECT_EQ(route(router, "plugin:app|name"), nlohmann::ordered_json("second"));
}

// Whatever a granted service does wrong becomes the page's error answer, given
// once, and the next call is served as usual.
TEST(PluginRouter, AServiceThatThrowsAnswersAnErrorOnce) {
  // Each case gives a service that fails in its own way. The expected text comes from
  // `handler_failure_text`, so only the `what` part is spelled out here.
  Router router(qvx::access::build_rules());
  struct Case {
    std::string_view name;
    qvx::plugins::Handler handler;
    nlohmann::json args;
    Answer expected;
  };
  // Builds the error answer from the service name and the message of what went wrong.
  const auto fails = [](std::string_view name, std::string_view what) {
    return Answer(std::unexpected(qvx::plugins::handler_failure_text(name, what)));
  };
  // `args.value("x", 0)` throws a json type_error because "five" is a string. `throw 5` is no
  // exception type at all, so its message becomes "unknown error".
  const Case cases[] = {
      {"plugin:app|name",
       [](const nlohmann::json& args, qvx::plugins::Reply reply) { reply(args.value("x", 0)); },
       {{"x", "five"}},
       fails("plugin:app|name", "[json.exception.type_error.302] type must be number, but is string")},
      {"plugin:app|version",
       [](const nlohmann::json&, qvx::plugins::Reply) { throw std::runtime_error("out of luck"); },
       nlohmann::json::object(),
       fails("plugin:app|version", "out of luck")},
      {"plugin:app|identifier", [](const nlohmann::json&, qvx::plugins::Reply) { throw 5; }, nlohmann::json::object(),
       fails("plugin:app|identifier", "unknown error")},
      // Answered first, failed after: the first answer stands, alone.
      {"plugin:app|shell_version",
       [](const nlohmann::json&, qvx::plugins::Reply reply) {
         // This reply is the one answer; the throw after it must not add a second.
         reply("answered");
         throw std::runtime_error("too late");
       },
       nlohmann::json::object(),
       nlohmann::ordered_json("answered")},
  };
  for (const auto& c : cases) {
    // Each case uses a name of its own, so no handler replaces another here.
    router.provide(std::string(c.name), c.handler);
    std::vector<Answer> answers;
    router.route(c.name, c.args, {}, [&](Answer a) { answers.push_back(std::move(a)); });
    // ASSERT, not EXPECT, so reading `answers[0]` is only reached when exactly one answer exists.
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.expected) << c.name;
  }
}

// Only an object, or null as an empty one, reaches the service. A number, array, string or boolean
// is refused with the same text.
TEST(PluginRouter, ArgumentsThatAreNotAnObjectReachNoService) {
  Router router(qvx::access::build_rules());
  std::vector<nlohmann::json> seen;
  router.provide("plugin:process|exit", [&seen](const nlohmann::json& args, qvx::plugins::Reply reply) {
    seen.push_back(args);
    reply(nullptr);
  });
  // Null is no arguments at all: the service gets an empty set of them.
  std::optional<Answer> none;
  // Null arguments are routed as `{}`, and the service's null reply comes back as the answer.
  router.route("plugin:process|exit", nullptr, {}, [&](Answer a) { none = std::move(a); });
  EXPECT_EQ(none, Answer(nullptr));
  EXPECT_EQ(seen, std::vector<nlohmann::json>{nlohmann::json::object()});
  for (const auto& args : {nlohmann::json(5), nlohmann::json::array(), nlohmann::json("x"), nlohmann::json(false)}) {
    std::optional<Answer> answer;
    router.route("plugin:process|exit", args, {}, [&](Answer a) { answer = std::move(a); });
    ASSERT_TRUE(answer) << args;
    EXPECT_EQ(*answer, Answer(std::unexpected(std::string("Command plugin:process|exit needs its arguments as an object"))))
        << args;
  }
  // Still only the null call reached the service: none of the four refused argument kinds did.
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
