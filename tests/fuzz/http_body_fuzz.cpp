// An HTTP body with any Content-Type and charset label: the text is always UTF-8.
#include "core/http.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvx::fuzz::Fields fields(data, size);
  const std::string_view label = fields.next();
  const std::string_view form = fields.next();
  const std::string_view body = fields.rest();
  // Either the label alone as the charset, or the fuzzer's own whole header value.
  const std::string content_type =
      !form.empty() && (form[0] & 1) ? std::string(label) : "text/plain; charset=" + std::string(label);
  const std::string decoded = qvx::http::decode_body(body, content_type);
  qvx::fuzz::require(qvx::text::is_valid_utf8(decoded), "decoded text is valid UTF-8");
  const std::string without = qvx::http::decode_body(body, std::nullopt);
  qvx::fuzz::require(qvx::text::is_valid_utf8(without), "decoded text without a type is valid UTF-8");
  return 0;
}
