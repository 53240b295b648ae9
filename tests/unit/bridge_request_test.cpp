// The bounded reader of bridge requests.
#include "core/bridge_request.hpp"

#include <gtest/gtest.h>

namespace {

using qvx::bridge_request::Limits;
using qvx::bridge_request::read;

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeRequest, ReadsNameArgumentsAndId) {
  const auto request = read(R"({"cmd":"login","args":{"username":"u","password":"p"},"id":7})");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->cmd, "login");
  EXPECT_EQ(request->args, (nlohmann::json{{"username", "u"}, {"password", "p"}}));
  EXPECT_EQ(request->id, 7);

  const auto bare = read(R"( {"cmd":"get_settings"} )");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->args, nlohmann::json::object());
  EXPECT_TRUE(bare->id.is_null());
}

struct RefusalCase {
  const char* name;
  std::string body;
  std::string error;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, EachWithItsText) {
  const Limits limits{.max_body = 4096, .max_depth = 8, .max_name = 16};
  const auto request = read(GetParam().body, limits);
  ASSERT_FALSE(request) << GetParam().name;
  EXPECT_EQ(request.error(), GetParam().error);
}

const std::string form = R"(the request must be {"cmd": NAME, "args": {...}})";

INSTANTIATE_TEST_SUITE_P(
    Bounds, Refusals,
    ::testing::Values(
        RefusalCase{"not_json", "{cmd", form}, RefusalCase{"empty", "", form},
        RefusalCase{"not_an_object", R"(["get_settings"])", form},
        RefusalCase{"no_name", R"({"args":{}})", form}, RefusalCase{"name_not_text", R"({"cmd":3})", form},
        RefusalCase{"trailing_text", R"({"cmd":"a"} x)", form},
        RefusalCase{"nul_then_more", std::string(R"({"cmd":"a"})") + '\0' + "x", form},
        RefusalCase{"nul_at_the_end", std::string(R"({"cmd":"a"})") + '\0', form},
        RefusalCase{"invalid_utf8_name", "{\"cmd\":\"\xC3\"}", form},
        RefusalCase{"too_large", R"({"cmd":"a","args":{"x":")" + std::string(4096, 'y') + "\"}}",
                    "the request is larger than 4096 bytes"},
        RefusalCase{"too_deep", R"({"cmd":"a","args":{"x":)" + nested(7) + "}}",
                    "the request nests deeper than 8 levels"},
        RefusalCase{"too_deep_even_when_cut_short", R"({"cmd":"a","args":)" + std::string(3000, '['),
                    "the request nests deeper than 8 levels"},
        RefusalCase{"name_too_long", R"({"cmd":")" + std::string(17, 'n') + "\"}",
                    "the command name is longer than 16 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeRequest, TakesWhatIsJustWithinEachLimit) {
  const Limits limits{.max_body = 4096, .max_depth = 8, .max_name = 16};
  const std::string deepest = R"({"cmd":")" + std::string(16, 'n') + R"(","args":{"x":)" + nested(6) + "}}";
  const auto request = read(deepest, limits);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->args["x"], nlohmann::json::parse(nested(6)));

  std::string largest = R"({"cmd":"a","args":")";
  largest += std::string(4096 - largest.size() - 2, 'y') + "\"}";
  ASSERT_EQ(largest.size(), 4096u);
  EXPECT_TRUE(read(largest, limits));
}

TEST(BridgeRequest, RefusesAHundredThousandLevelsWithoutCrashing) {
  const auto request = read(R"({"cmd":"get_settings","args":)" + nested(100000) + "}", Limits{.max_body = 1 << 20});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "the request nests deeper than 64 levels");
}

}  // namespace
