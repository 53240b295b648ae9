#include "core/page_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <utility>

#include "core/text.hpp"

namespace qvx::page_files {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The whole stream, or none when it is not exactly one complete Brotli stream:
// a damaged, cut-short or over-long stream gives nothing, never part of a file.
// With the size the build recorded, the output is made that size at once (and a
// stream that decodes to any other size is damaged); otherwise it grows.
std::optional<std::string> decompress(std::string_view stream, std::optional<std::size_t> known_size) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::size_t written = 0;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  // The decoder writes every byte it hands back: nothing needs filling first.
  const auto grow = [&out](std::size_t size) { out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; }); };
  grow(known_size ? *known_size : std::max<std::size_t>(stream.size(), 64));
  for (;;) {
    std::size_t available_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (known_size) return std::nullopt;
      grow(out.size() * 2);
      continue;
    }
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    if (known_size && written != *known_size) return std::nullopt;
    out.resize(written);
    return out;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes become bytes, read as UTF-8; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return text::utf8_lossy(bytes);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct KnownType {
  std::string_view extension;
  std::string_view type;
  bool text;
};

constexpr std::array known_types{
    KnownType{".html", "text/html", true},       KnownType{".htm", "text/html", true},
    KnownType{".js", "text/javascript", true},   KnownType{".mjs", "text/javascript", true},
    KnownType{".css", "text/css", true},         KnownType{".txt", "text/plain", true},
    KnownType{".json", "application/json", true}, KnownType{".svg", "image/svg+xml", true},
    KnownType{".png", "image/png", false},       KnownType{".jpg", "image/jpeg", false},
    KnownType{".jpeg", "image/jpeg", false},     KnownType{".gif", "image/gif", false},
    KnownType{".webp", "image/webp", false},     KnownType{".ico", "image/vnd.microsoft.icon", false},
    KnownType{".woff", "font/woff", false},      KnownType{".woff2", "font/woff2", false},
    KnownType{".wasm", "application/wasm", false},
};

// The type follows the name of the file that is served (a fallback to the page
// is HTML, whatever the request named); without a known extension the content decides.
std::string content_type(std::string_view key, std::string_view body, bool utf8) {
  const std::string name = lower(key.substr(key.rfind('/') + 1));
  for (const auto& known : known_types) {
    if (name.ends_with(known.extension)) {
      std::string type(known.type);
      if (known.text && utf8) type += "; charset=utf-8";
      return type;
    }
  }
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (body.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (body.starts_with("GIF87a") || body.starts_with("GIF89a")) return "image/gif";
  if (utf8) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

Provider::Provider(PageFileSet set) : set_(std::move(set)) {}

const Asset* Provider::find(std::string_view key) const {
  const auto found = std::ranges::find(set_.assets, key, &Asset::key);
  return found == set_.assets.end() ? nullptr : &*found;
}

std::optional<std::string> Provider::get(std::string_view key) const {
  const Asset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->stream, asset->decoded ? std::optional(asset->decoded->size) : std::nullopt);
}

const std::vector<Asset>& Provider::list() const { return set_.assets; }

std::vector<HashEntry> Provider::hashes(std::string_view page_key) const {
  std::vector<HashEntry> entries = set_.script_hashes;
  if (const auto page = set_.page_hashes.find(page_key); page != set_.page_hashes.end()) {
    entries.insert(entries.end(), page->second.begin(), page->second.end());
  }
  return entries;
}

std::optional<Response> answer(const Provider& provider, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.empty()) {
    name = "index.html";
  } else if (name.starts_with('/')) {
    name.erase(0, 1);
  }
  const std::array<std::string, 4> keys{"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
  for (const auto& key : keys) {
    const Asset* asset = provider.find(key);
    if (asset == nullptr) continue;
    auto bytes = provider.get(key);
    if (!bytes) continue;
    // The build checked the embedded files; those of a set made otherwise are checked here.
    const bool utf8 = asset->decoded ? asset->decoded->utf8 : text::is_valid_utf8(*bytes);
    const bool html = key.ends_with(".html");
    Response response;
    response.body = html && !utf8 ? text::utf8_lossy(*bytes) : std::move(*bytes);
    response.content_type = content_type(key, response.body, utf8 || html);
    return response;
  }
  return std::nullopt;
}

}  // namespace qvx::page_files
