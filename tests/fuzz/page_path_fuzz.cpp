// The window's request path for page files: any path has an answer (the page
// itself at worst), and it is one of the embedded files, a page always as UTF-8.
#include <vector>

#include "core/page_files.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qvx::page_files::Provider provider(qvx::page_files::embedded());
  // Decompressed once: each answer decompresses its own file, which is enough work per input.
  static const std::vector<std::string> files = [] {
    std::vector<std::string> all;
    for (const auto& asset : provider.list()) all.push_back(provider.get(asset.key).value_or(""));
    return all;
  }();
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const auto response = qvx::page_files::answer(provider, path);
  if (!provider.find("/index.html")) return 0;  // a build without its page answers nothing
  qvx::fuzz::require(response.has_value(), "every path has an answer");
  const bool text = response->content_type.find("; charset=utf-8") != std::string::npos;
  qvx::fuzz::require(!text || qvx::text::is_valid_utf8(response->body), "a text answer is valid UTF-8");
  qvx::fuzz::require(std::ranges::find(files, response->body) != files.end(), "the answer is one of the embedded files");
  return 0;
}
