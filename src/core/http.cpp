#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace qvx::http {

namespace {

// Enough for a service that moves its sign-in once or twice, few enough that a loop ends quickly.
constexpr long max_redirects = 5;

// The most of a 3xx answer's body taken in (Transfer::on_body). A redirect says
// where to go in a line or two of HTML, and its body is never used.
constexpr std::size_t max_3xx_body = 64 * 1024;

std::string with_url(std::string_view phrase, std::string_view url) {
  return std::string(phrase) + " for url (" + std::string(url) + ")";
}

bool global_init() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_token(std::string_view name) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Control characters (a line break above all) would let a value end its header
// line and start another.
bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// "scheme://host:port" of an absolute address, the port spelled out also when it
// is the scheme's default; none when the address cannot be read.
std::optional<std::string> origin_of(CURLU* url) {
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<std::string> origin;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string text = std::string(scheme) + "://" + host + ":" + port;
    for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    origin = std::move(text);
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

std::optional<std::string> origin_of(const std::string& address) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> origin;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) origin = origin_of(url);
  curl_url_cleanup(url);
  return origin;
}

bool is_https(CURLU* url) {
  char* scheme = nullptr;
  const bool https = curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && iequals(scheme, "https");
  curl_free(scheme);
  return https;
}

}  // namespace

namespace detail {

struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  bool attached = false;
  std::string url;
  // The address of the exchange after a redirect, as handed to the library.
  CURLU* hop_url = nullptr;
  // The request's time limit (none when zero) and when it runs out, redirects included.
  std::chrono::milliseconds limit{0};
  std::chrono::steady_clock::time_point deadline{};
  bool sends_body = false;

  // What has arrived of the answer so far.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool headers_done = false;  // the final answer's headers are all in
  // Set when redirects must stay with this origin.
  std::optional<std::string> own_origin;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // Until the caller reads the body, its first piece is held back in the
  // library (paused), so that a large body never piles up here unasked.
  bool reading = false;
  bool paused = false;
  // Set while text() reads the body: the most of it taken in, and whether more came.
  std::size_t text_cap = 0;
  bool over_cap = false;
  // Set while the body streams: it takes each piece in place of `body`.
  const Response::Sink* sink = nullptr;
  std::optional<std::string> sink_error;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (attached) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
    curl_url_cleanup(hop_url);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim answer).
      self.headers.clear();
      self.body.clear();
      self.status = 0;
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        const auto code = line.substr(space + 1, 3);
        if (code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
          self.status = std::stoi(std::string(code));
        }
      }
    } else if (trim_blanks(line).empty()) {
      const bool interim = self.status >= 100 && self.status < 200;
      // Whether a 3xx answer redirects is the library's reading of its Location
      // lines, known once the exchange is over (send()): its body is taken
      // along until then (up to max_3xx_body), in case it is the final answer
      // after all.
      const bool redirect = self.status >= 300 && self.status < 400;
      if (!interim && !redirect) self.headers_done = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      self.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                std::string(trim_blanks(line.substr(colon + 1))));
    }
    return size * count;
  }

  // Sets up the exchange with the redirect's address, when it may be followed: to
  // https only, and to the request's own origin when it must stay there. The
  // address checked is the very one handed to the library.
  bool prepare_redirect(const std::string& address) {
    curl_url_cleanup(hop_url);
    hop_url = curl_url();
    if (hop_url == nullptr || curl_url_set(hop_url, CURLUPART_URL, address.c_str(), 0) != CURLUE_OK ||
        !is_https(hop_url) || (own_origin && origin_of(hop_url) != own_origin)) {
      return false;
    }
    bool ok = curl_easy_setopt(easy, CURLOPT_CURLU, hop_url) == CURLE_OK;
    // As the library does when it follows on its own: after a 301, 302 or 303 a
    // request with a body asks again with a GET, without the body.
    if (sends_body && (status == 301 || status == 302 || status == 303)) {
      ok = ok && curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
      sends_body = false;
    }
    // The limit covers the whole chain: each exchange gets what is left of it
    // (at least a moment, as zero would mean none).
    if (limit.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      ok = ok && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, left))) ==
                     CURLE_OK;
    }
    status = 0;
    headers.clear();
    body.clear();
    finished = false;
    result = CURLE_OK;
    return ok;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Transfer*>(user);
    if (!self.reading && self.headers_done) {
      self.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self.sink == nullptr) {
      // Until the final answer's headers are in, this is the body of a 3xx answer
      // (see on_header), held here whole whatever the answer turns out to be: one
      // too large for a redirect ends the exchange rather than fill the memory.
      // After them it is the final answer's body, read by text() up to its cap.
      // Either way the transfer ends at the first piece past the cap, so the
      // rest is never downloaded.
      if (self.body.size() + size * count > (self.headers_done ? self.text_cap : max_3xx_body)) {
        self.over_cap = self.headers_done;
        return CURL_WRITEFUNC_ERROR;
      }
      self.body.append(data, size * count);
      return size * count;
    }
    if (auto taken = (*self.sink)(std::string_view(data, size * count)); !taken) {
      self.sink_error = std::move(taken.error());
      return CURL_WRITEFUNC_ERROR;
    }
    return size * count;
  }

  void start_reading() {
    reading = true;
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  // Moves the exchange on until `reached` holds or the transfer has ended.
  template <class Goal>
  void drive(Goal reached) {
    while (!finished && !reached()) {
      int running = 0;
      const CURLMcode code = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          finished = true;
          result = message->data.result;
        }
      }
      if (code != CURLM_OK && !finished) {
        finished = true;
        result = CURLE_SEND_ERROR;
      }
      // The wait ends early on socket activity or when the library's own timers
      // (the time limit among them) are due.
      if (!finished && !reached()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

}  // namespace detail

using detail::Transfer;

Client::Client(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::build(std::chrono::milliseconds limit) {
  if (!global_init()) return std::unexpected("builder error");
  auto transfer = std::make_unique<Transfer>();
  transfer->limit = limit;
  transfer->easy = curl_easy_init();
  transfer->multi = curl_multi_init();
  if (transfer->easy == nullptr || transfer->multi == nullptr) return std::unexpected("builder error");
  CURL* easy = transfer->easy;
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  set(CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed here, not by the library, so that each one is checked
  // before anything is sent to it (Client::send).
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    set(CURLOPT_CAINFO, bundle);
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, transfer.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, transfer.get());
  if (!ok) return std::unexpected("builder error");
  return Client(std::move(transfer));
}

std::expected<Response, std::string> Client::send(const Request& request) && {
  auto transfer = std::move(transfer_);
  Transfer& t = *transfer;
  t.url = request.url;
  // The library's own clock starts when the exchange is added below; this one, for
  // the exchanges after redirects, starts a moment earlier and so never runs longer.
  t.deadline = std::chrono::steady_clock::now() + t.limit;
  const auto builder_error = [&] { return std::unexpected(with_url("builder error", request.url)); };

  {
    CURLU* parsed = curl_url();
    const bool valid = parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    if (!valid || request.url.find('\0') != std::string::npos) return builder_error();
  }

  // Only the caller's headers go out: the library's own defaults are switched off.
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(request.headers, [&](const auto& header) { return iequals(header.first, name); });
  };
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value)) return builder_error();
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!has(name)) lines.push_back(std::string(name) + ":");
  }
  for (const auto& line : lines) {
    curl_slist* extended = curl_slist_append(t.header_list, line.c_str());
    if (extended == nullptr) return builder_error();
    t.header_list = extended;
  }

  bool ok = curl_easy_setopt(t.easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list) == CURLE_OK;
  t.sends_body = request.body.has_value();
  if (request.body) {
    ok = ok &&
         curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
             CURLE_OK &&
         curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str()) == CURLE_OK;
    if (request.method != "POST")
      ok = ok && curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  } else if (request.method == "GET") {
    ok = ok && curl_easy_setopt(t.easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(t.easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  }
  if (!ok || request.method.empty() || !is_token(request.method)) return builder_error();

  if (request.redirects == Redirects::same_origin) {
    t.own_origin = origin_of(request.url);
    if (!t.own_origin) return builder_error();
  }

  for (long followed = 0;; ++followed) {
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return builder_error();
    t.attached = true;
    t.drive([&] { return t.headers_done; });
    if (t.headers_done) break;
    if (!t.finished || t.result != CURLE_OK || t.status == 0) {
      return std::unexpected(with_url("error sending request", t.url));
    }
    // A 3xx answer, read whole. It redirects only where the library itself reads
    // its Location lines as pointing, however they are spelled: that address is
    // the one checked and the one asked next.
    char* target = nullptr;
    if (t.status < 300 || t.status >= 400 || curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
        target == nullptr) {
      t.headers_done = true;  // no address to go to: the answer is final
      break;
    }
    const std::string address = target;
    curl_multi_remove_handle(t.multi, t.easy);
    t.attached = false;
    // Nothing of the next exchange has been sent yet: a password in the body never
    // goes out in clear text, nor does a token leave its origin.
    if (followed == max_redirects || !t.prepare_redirect(address)) {
      return std::unexpected(with_url("error following redirect", t.url));
    }
  }
  return Response(std::move(transfer));
}

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_->status; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> Response::text(std::size_t max_bytes) && {
  const auto content_type = header("Content-Type");
  auto transfer = std::move(transfer_);
  // A 3xx answer that is final arrives with its body already in (up to max_3xx_body).
  if (transfer->body.size() > max_bytes) transfer->over_cap = true;
  transfer->text_cap = max_bytes;
  if (!transfer->over_cap) {
    transfer->start_reading();
    transfer->drive([] { return false; });
  }
  if (transfer->over_cap) {
    return std::unexpected(with_url(std::string(body_too_large) + std::to_string(max_bytes) + " bytes", transfer->url));
  }
  if (transfer->result != CURLE_OK) return std::unexpected(with_url("error decoding response body", transfer->url));
  return decode_body(transfer->body, content_type);
}

std::expected<void, std::string> Response::stream(const Sink& sink) && {
  auto transfer = std::move(transfer_);
  // What arrived together with the headers goes first.
  if (!transfer->body.empty()) {
    if (auto taken = sink(transfer->body); !taken) return std::unexpected(std::move(taken.error()));
    transfer->body.clear();
  }
  transfer->sink = &sink;
  transfer->start_reading();
  transfer->drive([] { return false; });
  transfer->sink = nullptr;
  if (transfer->sink_error) return std::unexpected(std::move(*transfer->sink_error));
  if (transfer->result != CURLE_OK) return std::unexpected(with_url("error decoding response body", transfer->url));
  return {};
}

}  // namespace qvx::http
