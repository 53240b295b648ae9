#pragma once
// Which of two versions is newer, by semantic-version precedence: numbers
// first, a pre-release below its release, build metadata ignored.
#include <compare>

#include "core/built_in.hpp"

namespace qvx::version_order {

std::strong_ordering compare(const built_in::Version& a, const built_in::Version& b);

}  // namespace qvx::version_order
