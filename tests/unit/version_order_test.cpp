// Which version is newer: semantic-version precedence.
#include "core/version_order.hpp"

namespace qvx::version_order {
namespace {

built_in::Version v(std::string_view text) {
  auto parsed = built_in::parse_version(text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each pair: the first is older than the second.
  const std::pair<std::string_view, std::string_view> older_newer[] = {
      {"0.1.6", "0.1.7"},
      {"0.1.6", "0.2.0"},
      {"0.1.6", "1.0.0"},
      {"0.1.9", "0.1.10"},  // numbers, not text
      {"0.9.0", "0.10.0"},
      {"0.1.6-rc.1", "0.1.6"},  // a pre-release ranks below its release
      {"0.1.6", "0.1.7-alpha"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric identifiers below alphanumeric ones
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0", "18446744073709551615.0.0"},
  };
  for (const auto& [older, newer] : older_newer) {
    EXPECT_EQ(compare(v(older), v(newer)), std::strong_ordering::less) << older << " < " << newer;
    EXPECT_EQ(compare(v(newer), v(older)), std::strong_ordering::greater) << newer << " > " << older;
  }
}

TEST(VersionOrder, BuildMetadataDoesNotCount) {
  EXPECT_EQ(compare(v("0.1.6"), v("0.1.6")), std::strong_ordering::equal);
  EXPECT_EQ(compare(v("0.1.6+build.5"), v("0.1.6")), std::strong_ordering::equal);
  EXPECT_EQ(compare(v("0.1.6-rc.1+a"), v("0.1.6-rc.1+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace qvx::version_order
