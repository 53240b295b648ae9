#pragma once
// A one-shot HTTPS client: built for one exchange, dropped after it. TLS is
// verified against the system's roots (or the bundle named by SSL_CERT_FILE);
// redirects are followed a few times, to https addresses only, and by default
// only within the request's own origin.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::http {

// Where a redirect may lead. A request's headers and body go along with it, so
// one that carries credentials (a token, a password) stays with its own origin:
// the same scheme, host and port. One that carries none may go to any https address.
enum class Redirects { same_origin, anywhere };

struct Request {
  std::string method{};  // "GET", "POST", ...
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given, nothing added
  std::optional<std::string> body{};
  Redirects redirects = Redirects::same_origin;
};

class Response;
namespace detail {
struct Transfer;  // one exchange in flight
}

class Client {
 public:
  // `limit` runs from the start of the request until the body has been read.
  // Fails with "builder error" when the client cannot be set up.
  static std::expected<Client, std::string> build(std::chrono::milliseconds limit);

  // Sends the request and waits for the status and headers of the final answer.
  // Failures read "builder error", "error sending request" or "error following
  // redirect", then " for url (" + the request's address + ")". A 3xx answer's
  // body is read whole before the answer is judged, so one over 64 KiB fails
  // the request ("error sending request"), whether it redirects or not.
  std::expected<Response, std::string> send(const Request& request) &&;

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

 private:
  explicit Client(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

// An answer whose body has not been read yet; dropping it abandons the body.
class Response {
 public:
  int status() const;
  // The first value of a header of the final answer (name without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  // Reads the rest of the body within the client's time limit and decodes it
  // (see decode_body). There is always a cap: a body of more than `max_bytes`
  // (as sent) ends the transfer as soon as the bytes past the cap arrive, and
  // fails with body_too_large + "N bytes for url (" + the request's address + ")".
  // A body that cannot be read in time fails with "error decoding response body
  // for url (...)".
  std::expected<std::string, std::string> text(std::size_t max_bytes) &&;

  // Receives the body piece by piece as it arrives, keeping none of it.
  using Sink = std::function<std::expected<void, std::string>(std::string_view piece)>;
  // Reads the rest of the body within the client's time limit into `sink`, as
  // sent (not decoded). A sink's failure ends the transfer with the sink's text:
  // a sink that refuses the first piece past a cap of its own is how a streamed
  // body is capped. A transfer that ends early fails as one text() cannot read
  // in time does.
  std::expected<void, std::string> stream(const Sink& sink) &&;

  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

// The opening words of text()'s failure for a body over its cap.
inline constexpr std::string_view body_too_large = "response body larger than ";

// "500 Internal Server Error"; a code without a reason phrase reads
// "599 <unknown status code>".
std::string status_text(int code);

// The body as UTF-8 text, decoded as browsers decode it: a byte-order mark wins,
// else the charset parameter of `content_type`, else UTF-8 (also for a charset
// name that is not known); malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace qvx::http
