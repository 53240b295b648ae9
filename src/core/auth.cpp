#include "core/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <set>

#include "account_settings.hpp"
#include "core/config.hpp"
#include "core/http.hpp"
#include "platform/credential_store.hpp"

namespace qvx::auth {

namespace store = platform::credential_store;

namespace {

std::string token_label(std::string_view username) {
  return "QVX Velmora Cloud session token for " + std::string(username);
}
constexpr std::string_view storage_label = "QVX Velmora Cloud storage credential";

// The sign-in answers with the session token alone: a short text, a few hundred
// bytes even as a signed token carrying claims, so this is far past any real one.
// A larger answer is no token. It is neither read on into memory nor handed to
// the credential store (given hundreds of megabytes, the store failed only after
// all of them had been read).
constexpr std::size_t max_token_size = 64 * 1024;

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// True when the (well-formed UTF-8) text holds nothing but white space.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if (!is_white_space(cp)) return false;
    i += length;
  }
  return true;
}

LoginResult failure(std::string message) { return {false, std::move(message), std::nullopt}; }

}  // namespace

nlohmann::ordered_json to_json(const StorageCredential& credential) {
  return nlohmann::ordered_json{{"user", credential.user}, {"pass", credential.pass}};
}

std::optional<StorageCredential> parse_storage_credential(std::string_view text) {
  // The JSON reader would step over a byte-order mark, and would stop at a NUL
  // byte as if the text ended there; the format allows neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::set<std::string> keys;
  bool repeated = false;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  const auto value = nlohmann::json::parse(text, watch, false);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (value.is_object()) {
    const auto user = value.find("user");
    const auto pass = value.find("pass");
    if (user == value.end() || pass == value.end() || !user->is_string() || !pass->is_string()) return std::nullopt;
    return StorageCredential{user->get<std::string>(), pass->get<std::string>()};
  }
  if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
    return StorageCredential{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  return std::nullopt;
}

StorageCredential default_storage_credential() {
  return {std::string(account_settings::default_storage_user), std::string(account_settings::default_storage_password)};
}

nlohmann::ordered_json to_json(const LoginResult& result) {
  nlohmann::ordered_json json;
  json["ok"] = result.ok;
  json["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  json["username"] = result.username ? nlohmann::ordered_json(*result.username) : nlohmann::ordered_json(nullptr);
  return json;
}

std::expected<void, std::string> clear_token(const std::string& username) {
  const auto entry = store::open(service_name, username, token_label(username));
  if (!entry) return std::unexpected(entry.error());
  return store::remove(*entry);
}

std::expected<void, std::string> store_token(const std::string& username, const std::string& token) {
  const auto entry = store::open(service_name, username, token_label(username));
  if (!entry) return std::unexpected(entry.error());
  return store::write(*entry, token);
}

std::optional<std::string> get_stored_token(const std::string& username) {
  const auto entry = store::open(service_name, username, token_label(username));
  if (!entry) return std::nullopt;
  auto token = store::read(*entry);
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::expected<void, std::string> set_storage_credential(const std::string& user, const std::string& pass) {
  const auto entry = store::open(service_name, storage_entry_user, storage_label);
  if (!entry) return std::unexpected(entry.error());
  return store::write(*entry, compact(to_json(StorageCredential{user, pass})));
}

std::optional<StorageCredential> get_storage_credential() {
  const auto entry = store::open(service_name, storage_entry_user, storage_label);
  if (!entry) return std::nullopt;
  if (const auto text = store::read(*entry)) {
    if (auto credential = parse_storage_credential(*text)) return credential;
  }
  // Missing, unreadable or not a credential: put the default in its place.
  const auto fallback = default_storage_credential();
  (void)set_storage_credential(fallback.user, fallback.pass);
  return fallback;
}

LoginResult login(const std::string& base_address, const std::string& username, const std::string& password,
                  std::chrono::milliseconds time_limit) {
  auto client = http::Client::build(time_limit);
  if (!client) return failure("Could not start network client: " + client.error());

  const nlohmann::ordered_json request_body{{"username", username}, {"password", password}, {"recaptcha", ""}};
  auto response = std::move(*client).send({.method = "POST",
                                           .url = base_address + "/api/login",
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = compact(request_body)});
  if (!response) {
    return failure("Can't reach QVX Velmora Cloud right now. Check your internet connection. (" + response.error() +
                   ")");
  }
  const int status = response->status();
  if (status == 401 || status == 403) return failure("Incorrect email or password.");
  if (status < 200 || status > 299) {
    return failure("Server error (" + http::status_text(status) + "). Please try again shortly.");
  }
  const auto token = std::move(*response).text(max_token_size);
  if (!token && token.error().starts_with(http::body_too_large)) {
    return failure("Unexpected response from server (larger than " + std::to_string(max_token_size / 1024) +
                   " KiB).");
  }
  if (!token || is_blank(*token)) return failure("Unexpected response from server.");
  // The token is kept exactly as sent, surrounding white space included.
  if (auto stored = store_token(username, *token); !stored) {
    return failure("Login succeeded but couldn't save session securely: " + stored.error());
  }
  return {true, std::nullopt, username};
}

std::optional<std::string> check_existing_session(const std::string& base_address,
                                                  std::chrono::milliseconds time_limit) {
  const auto settings = config::Settings::load();
  if (!settings.remembered_username) return std::nullopt;
  const auto token = get_stored_token(*settings.remembered_username);
  if (!token) return std::nullopt;
  auto client = http::Client::build(time_limit);
  if (!client) return std::nullopt;
  const auto response = std::move(*client).send(
      {.method = "GET", .url = base_address + "/api/resources/", .headers = {{"X-Auth", *token}}});
  // The status is the whole verdict. The body is never read: dropping the answer
  // ends the transfer with at most the first piece of it taken in by the library.
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  return settings.remembered_username;
}

}  // namespace qvx::auth
