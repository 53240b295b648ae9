// The page files built into the executable, checked against ui/ on disk, and how
// a request of the window is answered from them.
#include "core/page_files.hpp"

#include <algorithm>
#include <map>

#include "core/process.hpp"
#include "core/text.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using qvx::page_files::answer;
using qvx::page_files::Asset;
using qvx::page_files::HashEntry;
using qvx::page_files::HashKind;
using qvx::page_files::PageFileSet;
using qvx::page_files::Provider;

const fs::path ui_dir = fs::path(QVX_SOURCE_DIR) / "ui";

// The page's fonts, as the build takes them from the npm packages.
const fs::path font_packages = fs::path(QVX_SOURCE_DIR) / "node_modules" / "@fontsource";
// Paths below font_packages; only the file name goes into the key, so each becomes
// "/fonts/<name>".
constexpr std::string_view page_fonts[] = {
    "cormorant-garamond/files/cormorant-garamond-latin-400-normal.woff2",
    "cormorant-garamond/files/cormorant-garamond-latin-500-normal.woff2",
    "cormorant-garamond/files/cormorant-garamond-latin-600-normal.woff2",
    "cormorant-garamond/files/cormorant-garamond-latin-400-italic.woff2",
    "dm-sans/files/dm-sans-latin-300-normal.woff2",
    "dm-sans/files/dm-sans-latin-400-normal.woff2",
    "dm-sans/files/dm-sans-latin-500-normal.woff2",
};

// Every regular file of ui/, and the fonts under "/fonts/", by key.
std::map<std::string, std::string> files_on_disk() {
  std::map<std::string, std::string> files;
  // Without ui/ the map stays empty, and no fonts are read either.
  if (!fs::is_directory(ui_dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(ui_dir)) {
    if (entry.is_regular_file()) {
      // Keys use forward slashes after a leading slash, the form the provider's keys are compared
      // against.
      files["/" + entry.path().lexically_relative(ui_dir).generic_string()] = qvx::testing::read_file(entry.path());
    }
  }
  for (const auto font : page_fonts) {
    const fs::path file = font_packages / font;
    files["/fonts/" + file.filename().string()] = qvx::testing::read_file(file);
  }
  return files;
}

// The page counts as present only when all four of these files exist; tests that read them are
// skipped otherwise.
bool page_on_disk() {
  return fs::is_regular_file(ui_dir / "index.html") && fs::is_regular_file(ui_dir / "app.js") &&
         fs::is_regular_file(ui_dir / "styles.css") && fs::is_regular_file(ui_dir / "logo_b64.txt");
}

// Expands to a bare if statement whose skip returns from the test body, so it must stand alone as
// a statement.
#define REQUIRE_PAGE() \
  if (!page_on_disk()) GTEST_SKIP() << "this checkout has no page in ui/"

// Standard output of a shell command line, its lines joined.
std::string shell_output(const std::string& script, const std::vector<std::string>& args = {}) {
  // With -c, the word after the script becomes $0 and the extra arguments become $1 onwards, which
  // the script reads as "$1".
  std::vector<std::string> argv{"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = qvx::process::spawn({.program = "sh", .args = argv, .out = qvx::process::Stdio::piped});
  if (!child) return "spawn failed: " + child.error();
  std::string out;
  for (;;) {
    auto event = child->next();
    // Lines arrive without their newline and are joined with nothing between them.
    if (auto* line = std::get_if<qvx::process::event::Line>(&event)) out += line->text;
    if (auto* exit = std::get_if<qvx::process::event::Exit>(&event)) {
      // Failures come back as short text rather than as an error, and the caller's length check
      // then rejects them.
      if (!exit->status || !exit->status->success()) return "command failed";
      return out;
    }
  }
}

std::string_view stream_of(const PageFileSet& set, std::string_view key) {
  // Looks the key up through the Asset::key projection; a missing key gives an empty stream.
  const auto found = std::ranges::find(set.assets, key, &Asset::key);
  return found == set.assets.end() ? std::string_view{} : found->stream;
}

// Every file on disk must be embedded and nothing more, and each must decode to its bytes with a
// matching recorded size and UTF-8 flag.
TEST(PageFiles, EmbedsEveryFileOfUiAsOneStreamWithA22BitWindow) {
  const auto disk = files_on_disk();
  const Provider provider(qvx::page_files::embedded());

  std::vector<std::string> keys;
  for (const auto& asset : provider.list()) keys.emplace_back(asset.key);
  std::vector<std::string> disk_keys;
  for (const auto& [key, bytes] : disk) disk_keys.push_back(key);
  // The provider's order is not relied on: the sorted keys are compared with those of the map,
  // which is ordered already.
  std::ranges::sort(keys);
  EXPECT_EQ(keys, disk_keys);

  for (const auto& asset : provider.list()) {
    ASSERT_FALSE(asset.stream.empty()) << asset.key;
    // WBITS in the stream header: first bit set, then 22 - 17 in the next three bits.
    EXPECT_EQ(static_cast<unsigned char>(asset.stream[0]) & 0x0F, 0x0B) << asset.key;
    // A font is compressed already (WOFF2): only the page's text files must shrink.
    if (!asset.key.ends_with(".woff2")) {
      EXPECT_LT(asset.stream.size(), disk.at(std::string(asset.key)).size()) << asset.key;
    }
    // get decompresses the stream, so this checks that each file comes back byte for byte.
    EXPECT_EQ(provider.get(asset.key), disk.at(std::string(asset.key))) << asset.key;
    // What the build recorded of each file, so that serving it needs no second look.
    ASSERT_TRUE(asset.decoded) << asset.key;
    EXPECT_EQ(asset.decoded->size, disk.at(std::string(asset.key)).size()) << asset.key;
    EXPECT_EQ(asset.decoded->utf8, qvx::text::is_valid_utf8(disk.at(std::string(asset.key)))) << asset.key;
  }
}

TEST(PageFiles, ServesTheScriptByteForByteAndNamesItsDigest) {
  REQUIRE_PAGE();
  const Provider provider(qvx::page_files::embedded());
  const auto script = answer(provider, "/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, qvx::testing::read_file(ui_dir / "app.js"));

  // The digest of the script, computed by another implementation.
  const std::string digest =
      shell_output("openssl dgst -sha256 -binary \"$1\" | base64 -w0", {(ui_dir / "app.js").string()});
  // SHA-256 gives 32 bytes, which base64 writes as 44 characters; a failure message would have
  // another length.
  ASSERT_EQ(digest.size(), 44u) << digest;

  const std::vector<HashEntry> expected{{HashKind::script, "'sha256-" + digest + "'"}};
  EXPECT_EQ(qvx::page_files::embedded().script_hashes, expected);
  // The 8 characters of "'sha256-", the 44 of the digest and the closing quote make 53.
  EXPECT_EQ(expected[0].text.size(), 53u);
  // The per-page table is empty, so a page's hashes are the script hashes alone.
  EXPECT_TRUE(qvx::page_files::embedded().page_hashes.empty());
  EXPECT_EQ(provider.hashes("/index.html"), expected);
}

struct RequestCase {
  std::string_view path;
  std::string_view file;  // the file of ui/ that answers
  std::string_view type;
};

// Percent escapes are decoded with hex in either case, and one trailing slash is dropped; a name
// without an extension may reach an .html file. Whatever then names no file is answered with
// index.html: a second slash, a cut escape, .. or an escaped slash.
TEST(PageFiles, AnswersRequestsWithTheFileOrThePage) {
  REQUIRE_PAGE();
  const Provider provider(qvx::page_files::embedded());
  const RequestCase cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"", "index.html", "text/html; charset=utf-8"},
      {"/index.html", "index.html", "text/html; charset=utf-8"},
      {"/index", "index.html", "text/html; charset=utf-8"},
      {"/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/app.js/", "app.js", "text/javascript; charset=utf-8"},
      {"/app%2Ejs", "app.js", "text/javascript; charset=utf-8"},
      {"/app%2ejs", "app.js", "text/javascript; charset=utf-8"},
      {"/styles.css", "styles.css", "text/css; charset=utf-8"},
      {"/logo_b64.txt", "logo_b64.txt", "text/plain; charset=utf-8"},
      {"/logo.png", "index.html", "text/html; charset=utf-8"},
      {"/app.js//", "index.html", "text/html; charset=utf-8"},
      {"/%E2%82app.js", "index.html", "text/html; charset=utf-8"},
      {"/../ui/app.js", "index.html", "text/html; charset=utf-8"},
      {"/%2Fetc%2Fpasswd", "index.html", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const auto response = answer(provider, c.path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, qvx::testing::read_file(ui_dir / c.file));
    EXPECT_EQ(response->content_type, c.type);
  }
}

// A set of our own making, holding streams of the real page under other keys.
class HandMadeSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!page_on_disk()) GTEST_SKIP() << "this checkout has no page in ui/";
    // real is kept for the whole test because stream_of returns views into its assets, and the
    // sets below take their streams from it.
    real = qvx::page_files::embedded();
    index_html = qvx::testing::read_file(ui_dir / "index.html");
    app_js = qvx::testing::read_file(ui_dir / "app.js");
  }

  PageFileSet real;
  std::string index_html, app_js;
};

TEST_F(HandMadeSet, FindsAFolderPageAndDecodesNamesAsUtf8) {
  PageFileSet set;
  // An .js stream under an .html key shows that the content type follows the key, not the body.
  set.assets = {{"/docs/index.html", stream_of(real, "/app.js")},
                {"/caf\xC3\xA9.js", stream_of(real, "/app.js")},
                {"/index.html", stream_of(real, "/index.html")}};
  const Provider provider(std::move(set));

  // "/docs", "/docs/" and "/docs/index" all reach "/docs/index.html".
  for (const auto path : {"/docs", "/docs/", "/docs/index"}) {
    const auto response = answer(provider, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->body, app_js) << path;
    EXPECT_EQ(response->content_type, "text/html; charset=utf-8") << path;
  }
  // The escapes decode to the two bytes the key holds, so the name is matched as UTF-8.
  const auto accented = answer(provider, "/caf%C3%A9.js");
  ASSERT_TRUE(accented);
  EXPECT_EQ(accented->body, app_js);
  EXPECT_EQ(accented->content_type, "text/javascript; charset=utf-8");
}

TEST_F(HandMadeSet, AStreamThatDoesNotDecodeGivesNothing) {
  const std::string good(stream_of(real, "/app.js"));
  // Each must make decoding fail: the stream has to end exactly where its data ends, no sooner and
  // no later.
  const std::string corrupt[] = {
      "",
      "\xFF\xFF\xFF\xFF\xFF\xFF",
      good.substr(0, good.size() / 2),   // cut short
      good.substr(0, good.size() - 1),   // its last byte missing
      good + '\x00',                     // something after the end of the stream
  };
  for (const auto& stream : corrupt) {
    SCOPED_TRACE(stream.size());
    PageFileSet set;
    // Only key and stream are given, so the failure comes from the stream itself and not from a
    // recorded size.
    set.assets = {{"/app.js", stream}, {"/index.html", stream_of(real, "/index.html")}};
    const Provider provider(std::move(set));
    EXPECT_EQ(provider.get("/app.js"), std::nullopt);
    // The request goes on to the page itself, whole.
    const auto response = answer(provider, "/app.js");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, index_html);
  }
}

TEST_F(HandMadeSet, AStreamOfAnotherSizeThanRecordedGivesNothing) {
  const auto stream = stream_of(real, "/app.js");
  // A recorded size off by one either way, or zero, rejects a stream that decodes; the matching
  // size below shows that the stream itself is sound.
  for (const std::size_t size : {app_js.size() - 1, app_js.size() + 1, std::size_t{0}}) {
    PageFileSet set;
    set.assets = {{"/app.js", stream, qvx::page_files::Decoded{size, true}}};
    EXPECT_EQ(Provider(std::move(set)).get("/app.js"), std::nullopt) << size;
  }
  PageFileSet set;
  set.assets = {{"/app.js", stream, qvx::page_files::Decoded{app_js.size(), true}}};
  EXPECT_EQ(Provider(std::move(set)).get("/app.js"), app_js);
}

TEST_F(HandMadeSet, WithoutAnyPageThereIsNoAnswer) {
  PageFileSet set;
  // The set holds no index.html, so unknown paths have nothing to fall back on.
  set.assets = {{"/app.js", stream_of(real, "/app.js")}};
  const Provider provider(std::move(set));
  EXPECT_EQ(answer(provider, "/"), std::nullopt);
  EXPECT_EQ(answer(provider, "/missing.css"), std::nullopt);
  // A file that exists is still served.
  EXPECT_TRUE(answer(provider, "/app.js"));
}

TEST(PageFiles, APagesHashesAreTheScriptHashesAndItsOwn) {
  PageFileSet set;
  set.script_hashes = {{HashKind::script, "'sha256-A'"}};
  set.page_hashes["/index.html"] = {{HashKind::script, "'sha256-B'"}};
  const Provider provider(std::move(set));
  // The shared script hashes come first, then the page's own, in that order.
  EXPECT_EQ(provider.hashes("/index.html"),
            (std::vector<HashEntry>{{HashKind::script, "'sha256-A'"}, {HashKind::script, "'sha256-B'"}}));
  // A page with no entry of its own gets only the shared hashes.
  EXPECT_EQ(provider.hashes("/other.html"), (std::vector<HashEntry>{{HashKind::script, "'sha256-A'"}}));
}

}  // namespace
