// Build-time tool: turns the page folder and the application icon into C++ source
// that is compiled into the client, so that nothing of either is read at run time.
//
//   qvx_page_embed pages UI_DIR OUT.cpp [KEY=FILE ...]
//                                         every file of UI_DIR as one Brotli stream
//                                         under "/" + its name, each FILE under its KEY
//                                         (a page file kept elsewhere, such as a font),
//                                         and the script hash of "app.js"
//   qvx_page_embed icon PNG OUT.cpp       the picture as RGBA bytes with its size
//   qvx_page_embed icon - OUT.cpp         no picture: an empty image
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int window_bits = 22;

struct Failure {
  std::string text;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) throw Failure{"cannot read " + path.string()};
  return content.str();
}

// Written beside the target and renamed over it, so that an interrupted build
// never leaves half a source file behind.
void write_file(const fs::path& path, const std::string& content) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw Failure{"cannot write " + temporary.string()};
  }
  fs::rename(temporary, path);
}

std::string compress(const std::string& bytes, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, window_bits, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw Failure{"cannot compress " + key};
  }
  out.resize(size);
  // The stream header must declare the 22-bit window: the first bit set, then 22 - 17 in three bits.
  if (out.empty() || (static_cast<unsigned char>(out[0]) & 0x0F) != (1 | ((window_bits - 17) << 1))) {
    throw Failure{"the stream of " + key + " does not declare a 22-bit window"};
  }
  return out;
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string script_hash(const std::string& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr)) {
    throw Failure{"cannot compute the SHA-256 digest of app.js"};
  }
  return "'sha256-" + base64(digest, length) + "'";
}

// A C++ string literal of any bytes: everything but plain printable ASCII in octal.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    }
  }
  return out + "\"";
}

void write_array(std::ostringstream& out, std::string_view name, std::string_view bytes) {
  out << "alignas(16) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n};\n";
}

void embed_pages(const fs::path& folder, const fs::path& target, const std::vector<std::string>& extra) {
  std::vector<std::pair<std::string, fs::path>> files;
  if (fs::is_directory(folder)) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) files.emplace_back("/" + entry.path().lexically_relative(folder).generic_string(), entry.path());
    }
  }
  for (const auto& pair : extra) {
    const auto equals = pair.find('=');
    if (equals == std::string::npos || !pair.starts_with('/') || equals + 1 == pair.size()) {
      throw Failure{"\"" + pair + "\" is not KEY=FILE with a key that starts with \"/\""};
    }
    const std::string key = pair.substr(0, equals);
    if (std::ranges::any_of(files, [&](const auto& file) { return file.first == key; })) {
      throw Failure{"two page files under the key " + key};
    }
    files.emplace_back(key, pair.substr(equals + 1));
  }
  std::ranges::sort(files);

  std::ostringstream out;
  out << "// Generated by qvx_page_embed from " << folder.filename().generic_string() << "/; do not edit.\n"
      << "#include \"core/page_files.hpp\"\n\nnamespace {\n\n";
  std::string hash;
  // Each file's size and whether it is UTF-8, so that serving it needs neither a
  // growing buffer nor a second look at its text.
  std::vector<std::pair<std::size_t, bool>> decoded;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = read_file(files[i].second);
    if (files[i].first == "/app.js") hash = script_hash(bytes);
    decoded.emplace_back(bytes.size(), qvx::text::is_valid_utf8(bytes));
    write_array(out, "stream_" + std::to_string(i), compress(bytes, files[i].first));
    out << '\n';
  }
  out << "}  // namespace\n\nnamespace qvx::page_files {\n\nPageFileSet embedded() {\n  PageFileSet set;\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = "stream_" + std::to_string(i);
    out << "  set.assets.push_back({" << literal(files[i].first) << ", {reinterpret_cast<const char*>(" << name
        << "), sizeof " << name << "}, Decoded{" << decoded[i].first << "u, " << (decoded[i].second ? "true" : "false")
        << "}});\n";
  }
  if (!hash.empty()) out << "  set.script_hashes.push_back({HashKind::script, " << literal(hash) << "});\n";
  out << "  return set;\n}\n\n}  // namespace qvx::page_files\n";
  write_file(target, out.str());
}

void embed_icon(const std::string& source, const fs::path& target) {
  std::ostringstream out;
  out << "// Generated by qvx_page_embed from " << fs::path(source).filename().generic_string() << "; do not edit.\n"
      << "#include \"core/built_in.hpp\"\n\n";
  if (source == "-") {
    out << "namespace qvx::built_in {\n\nImage application_icon() { return {}; }\n\n}  // namespace qvx::built_in\n";
    write_file(target, out.str());
    return;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, source.c_str())) {
    throw Failure{"cannot read " + source + ": " + image.message};
  }
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    throw Failure{"cannot decode " + source + ": " + message};
  }
  out << "namespace {\n\n";
  write_array(out, "pixels", pixels);
  out << "\n}  // namespace\n\nnamespace qvx::built_in {\n\nImage application_icon() {\n"
      << "  return {std::span<const std::uint8_t>(pixels, sizeof pixels), " << image.width << ", " << image.height
      << "};\n}\n\n}  // namespace qvx::built_in\n";
  write_file(target, out.str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "pages") {
      embed_pages(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    } else if (args.size() == 3 && args[0] == "icon") {
      embed_icon(args[1], args[2]);
    } else {
      std::cerr << "usage: qvx_page_embed pages UI_DIR OUT.cpp [KEY=FILE ...] | icon PNG|- OUT.cpp\n";
      return 2;
    }
  } catch (const Failure& failure) {
    std::cerr << "qvx_page_embed: " << failure.text << "\n";
    return 1;
  } catch (const fs::filesystem_error& error) {
    std::cerr << "qvx_page_embed: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
