/*
 * Checks the text helpers: os_error_text joins the system message with its code, utf8_lossy puts
 * one U+FFFD in place of each maximal ill-formed part, is_valid_utf8 agrees with whether that
 * conversion changed anything, and path_text does the same for paths.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace qvx::text {
namespace {

TEST(OsErrorText, SystemMessageAndCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string in, out;
  };
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"Zo\xC3\xAB \xE2\x80\x94 \xF0\x9F\x98\x80", "Zo\xC3\xAB \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3", fffd},                                 // truncated at the end
      {"\xE2\x80" "x", fffd + "x"},                   // one replacement for the truncated sequence
      {"\xED\xA0\x80", fffd + fffd + fffd},           // a surrogate is three ill-formed bytes
      {"\xC0\xAF", fffd + fffd},                      // overlong
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Input counts as valid exactly when utf8_lossy leaves it unchanged, which ties the two
    // helpers together.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(PathText, InvalidPartsBecomeReplacementCharacters) {
  // The lone byte E9 has no continuation bytes after it, so it becomes a single replacement
  // character and the rest of the path stays as it was.
  EXPECT_EQ(path_text("/home/u/caf\xE9/QVX Velmora Cloud"), "/home/u/caf\xEF\xBF\xBD/QVX Velmora Cloud");
}

}  // namespace
}  // namespace qvx::text
