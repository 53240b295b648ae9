#pragma once
// The web page built into the executable: each file of `ui/` held as one Brotli
// stream, and how a request of the window for page content is answered from them.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::page_files {

// What the build learnt of a file before compressing it.
struct Decoded {
  std::size_t size = 0;  // bytes
  bool utf8 = false;     // well-formed UTF-8 throughout
};

// One file of the page: its key ("/" + its name under `ui/`) and its Brotli stream.
// Both views point at data that outlives the set (the embedded tables are static).
struct Asset {
  std::string_view key{};
  std::string_view stream{};
  // Recorded by the build for the embedded set; a set made otherwise leaves it
  // out, and its files are then measured and checked as they are served.
  std::optional<Decoded> decoded{};
};

enum class HashKind { script };

struct HashEntry {
  HashKind kind = HashKind::script;
  std::string text{};  // "'sha256-" + Base64 digest + "'", as a content security policy names it

  bool operator==(const HashEntry&) const = default;
};

struct PageFileSet {
  std::vector<Asset> assets{};
  std::vector<HashEntry> script_hashes{};
  // Hash entries of one HTML page alone, by its key.
  std::map<std::string, std::vector<HashEntry>, std::less<>> page_hashes{};
};

// The set built into this executable from `ui/` when it was built.
PageFileSet embedded();

// Serves the page files; read-only, so any number of threads may share one.
class Provider {
 public:
  explicit Provider(PageFileSet set);

  // The file's bytes, decompressed afresh; none when the key is unknown or its
  // stream does not decode.
  std::optional<std::string> get(std::string_view key) const;
  // The file under that key, or none.
  const Asset* find(std::string_view key) const;
  const std::vector<Asset>& list() const;
  // The script hashes together with the entries of that page alone.
  std::vector<HashEntry> hashes(std::string_view page_key) const;

 private:
  PageFileSet set_;
};

struct Response {
  std::string body{};
  std::string content_type{};

  bool operator==(const Response&) const = default;
};

// The answer to a request of the window for `path` (the path of the address as
// it arrived, escapes not yet decoded). Unknown names fall back to the page
// itself; none only when not even "/index.html" can be produced.
std::optional<Response> answer(const Provider& provider, std::string_view path);

}  // namespace qvx::page_files
