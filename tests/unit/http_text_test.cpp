// Status texts and how an answer's body becomes text.
#include <gtest/gtest.h>

#include "core/http.hpp"

namespace qvx::http {
namespace {

// Known codes give the code, a space and the phrase exactly as the table spells it. Codes the
// table lacks keep their number and get the fixed mark, so 306, 420 and 599 all end in "<unknown
// status code>".
TEST(StatusText, CodeBlankPhraseOrTheUnknownMark) {
  const std::pair<int, std::string_view> cases[] = {
      {500, "500 Internal Server Error"},
      {203, "203 Non Authoritative Information"},
      {418, "418 I'm a teapot"},
      {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {420, "420 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

// A byte-order mark at the start is used first and stripped once. Next comes the charset parameter
// of a media type, then UTF-8. The charset name is trimmed, matched without regard to case, and
// may be quoted with backslash pairs. An unknown, empty or misplaced name falls back to UTF-8 with
// bad sequences replaced.
TEST(DecodeBody, MarksThenCharsetThenUtf8) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> content_type;
    std::string text;
  };
  using namespace std::string_literals;
  // Cases holding zero bytes use the s suffix so the std::string keeps its full length; a plain
  // literal would end at the first zero byte. In the last case, seven input bytes give seven
  // copies of the replacement sequence: each byte of an invalid sequence is replaced on its own.
  const Case cases[] = {
      {"plain", std::nullopt, "plain"},
      {"\xEF\xBB\xBFtok", std::nullopt, "tok"},
      {"\xEF\xBB\xBF\xEF\xBB\xBFtok", std::nullopt, "\xEF\xBB\xBFtok"},  // only one mark goes
      {"\xFF\xFEt\0o\0k\0"s, std::nullopt, "tok"},
      {"\xFE\xFF\0t\0o\0k"s, "text/plain; charset=utf-8", "tok"},  // the mark wins over the charset
      {"\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=iso-8859-1", "\xC3\xA9"},
      {"t\0o\0k\0"s, "text/plain; charset=utf-16", "tok"},
      {"\0t\0o\0k"s, "text/plain;charset=\"UTF-16BE\"", "tok"},
      {"\x3D\xD8\x11\xDD"s, "text/plain; charset=utf-16le", "\xF0\x9F\x94\x91"},  // a surrogate pair
      {"\x3D\xD8t\0"s, "text/plain; charset=utf-16le", "\xEF\xBF\xBDt"},          // a lone lead surrogate
      {"\x11\xDDt\0x"s, "text/plain; charset=utf-16le", "\xEF\xBF\xBDt\xEF\xBF\xBD"},
      {"caf\xE9 \x80\x81", "text/html; charset=latin1", "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81"},  // as windows-1252
      {"\xE9", "text/plain; foo=bar; charset= US-ASCII ;x=y", "\xC3\xA9"},
      {"\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"\x83\x67\x81\x5B\x83\x4E\x83\x93", "text/plain; charset=Shift_JIS",
       "\xE3\x83\x88\xE3\x83\xBC\xE3\x82\xAF\xE3\x83\xB3"},
      {"a\x81", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},  // cut short
      {"a\xA0z", "text/plain; charset=shift_jis", "a\xEF\xBF\xBDz"},
      {"\x80", "text/plain; charset=x-user-defined", "\xEF\x9E\x80"},
      {"anything", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
      {"caf\xC3\xA9\xC3\x28", "text/plain; charset=x-made-up", "caf\xC3\xA9\xEF\xBF\xBD("},
      {"\xE9", "charset=latin1", "\xEF\xBF\xBD"},            // not a media type
      {"\xE9", "text/plain; charset=\"\"", "\xEF\xBF\xBD"},  // an empty name
      {"\xE9", "text/plain; xcharset=latin1", "\xEF\xBF\xBD"},
      {"\xE9", "text/plain; charset=\"lat\\in1\"", "\xC3\xA9"},  // a quoted pair
      {"\xED\xA0\x80\xF4\x90\x80\x80", std::nullopt,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The content type is streamed on failure to tell the cases apart, since their bytes seldom
    // print readably.
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.text) << c.content_type.value_or("(none)");
  }
}

}  // namespace
}  // namespace qvx::http
