#include "core/version_order.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace qvx::version_order {

namespace {

std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool numeric(std::string_view identifier) {
  return !identifier.empty() && std::ranges::all_of(identifier, [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones;
// others compare by their ASCII bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = numeric(a), b_numeric = numeric(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros (the parser refuses them) the longer number is the larger.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering compare(const built_in::Version& a, const built_in::Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above every pre-release of it.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (a.pre_release.empty()) return std::strong_ordering::equal;
  const auto left = identifiers(a.pre_release), right = identifiers(b.pre_release);
  for (std::size_t k = 0; k < std::min(left.size(), right.size()); ++k) {
    if (auto order = compare_identifier(left[k], right[k]); order != 0) return order;
  }
  return left.size() <=> right.size();
}

}  // namespace qvx::version_order
