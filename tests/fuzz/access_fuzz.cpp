// The access rules: the glob matcher agrees with a plain backtracking matcher,
// and a command or an address is let through only when the rules name it.
#include "core/access.hpp"
#include "fuzz_input.hpp"

namespace {

// The plain definition of "*" as any run of characters (the inputs are short).
bool reference_match(std::string_view pattern, std::string_view text, int budget = 100000) {
  // The budget is passed by value, so it caps the depth of the recursion, not the total work; each
  // call drops one pattern character, so with patterns of at most 12 bytes the depth stays near
  // 13.
  if (--budget < 0) return false;
  if (pattern.empty()) return text.empty();
  // A star tries every split of the remaining text, from taking nothing to taking all of it. For
  // example, "a*c" against "abbc" matches the "a", then tries "c" against "bbc", then "bc", then
  // "c", and succeeds on the third try.
  if (pattern[0] == '*') {
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (reference_match(pattern.substr(1), text.substr(skip), budget)) return true;
    }
    return false;
  }
  // Any other pattern byte matches only the same byte, with no other wildcard.
  return !text.empty() && pattern[0] == text[0] && reference_match(pattern.substr(1), text.substr(1), budget);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The rules are built once and shared by every input.
  static const qvx::access::Rules rules = qvx::access::build_rules();
  qvx::fuzz::Fields fields(data, size);
  // The pattern and text are cut to 12 and 24 bytes so the backtracking reference stays cheap.
  const std::string_view pattern = fields.next().substr(0, 12);
  const std::string_view text = fields.next().substr(0, 24);
  const std::string_view command = fields.next();
  const std::string_view window = fields.next();
  const std::string_view origin_url = fields.next();
  const std::string_view url = fields.rest();

  if (pattern.find("**") == std::string_view::npos) {
    qvx::fuzz::require(qvx::access::glob_match(pattern, text) == reference_match(pattern, text),
                       "the glob matcher agrees with the plain one");
  }

  // An empty origin address stands for local content. The same window string serves as both the
  // window label and the web view label.
  const qvx::access::Origin origin{.local = origin_url.empty(), .url = std::string(origin_url)};
  const auto granted = qvx::access::check(rules, command, window, window, origin);
  // The program's own commands come back as an empty grant list, so only a non-empty grant is held
  // to the table.
  if (granted && !granted->empty()) {
    qvx::fuzz::require(rules.allowed.contains(command), "only a command the rules allow is granted");
    qvx::fuzz::require(origin.local && window == "main", "only the local main window is granted");
  }

  const auto opened = qvx::access::check_open_url(rules, url);
  bool named = false;
  // The expected answer is recomputed from the opener scope's allow patterns with the reference
  // matcher.
  for (const auto& allow : rules.global_scopes.at("opener").allow) {
    named = named || reference_match(allow.at("url").get<std::string>(), url);
  }
  qvx::fuzz::require(opened.has_value() == named, "an address opens exactly when an allowed pattern names it");
  return 0;
}
