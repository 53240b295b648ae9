// Only the window's own origin counts as local: look-alike addresses do not,
// and the path of a local address arrives with its escapes intact.
#include "core/page_origin.hpp"

#include "test_support.hpp"

namespace {

TEST(PageOrigin, OnlyTheOwnOriginIsLocal) {
  const std::pair<std::string_view, bool> cases[] = {
      {"qvx-app://main/index.html", true},
      {"qvx-app://main/", true},
      {"qvx-app://main", false},
      {"qvx-app://main.evil.example/index.html", false},
      {"qvx-app://mainx/index.html", false},
      {"qvx-app://main@evil.example/", false},
      {"QVX-APP://main/index.html", false},
      {"http://main/index.html", false},
      {"https://evil.example/qvx-app://main/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, local] : cases) EXPECT_EQ(qvx::page_origin::is_local(uri), local) << uri;
}

TEST(PageOrigin, TheLocalPathKeepsItsEscapesAndDropsQueryAndFragment) {
  EXPECT_EQ(qvx::page_origin::local_path("qvx-app://main/app%2Ejs?x=1#top"), "/app%2Ejs");
  EXPECT_EQ(qvx::page_origin::local_path("qvx-app://main/"), "/");
  EXPECT_EQ(qvx::page_origin::local_path("https://evil.example/app.js"), std::nullopt);
}

}  // namespace
