#pragma once
// The account: the session token and the storage credential in the credential
// store, the sign-in against the service and the check of a remembered session.
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::auth {

// Every entry lives under this service name in the credential store.
inline constexpr std::string_view service_name = "QVXVelmoraCloud";
// The user name of the one entry that holds the storage credential.
inline constexpr std::string_view storage_entry_user = "bqm_brsxq_qmuchiw_nateufwnrw";

inline constexpr std::chrono::milliseconds login_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds session_check_time_limit = std::chrono::seconds(8);

// The storage (WebDAV) user and password.
struct StorageCredential {
  std::string user{};
  std::string pass{};
  bool operator==(const StorageCredential&) const = default;
};

// {"user":...,"pass":...}, compact.
nlohmann::ordered_json to_json(const StorageCredential& credential);
// Strict reading: one object with string keys `user` and `pass` in either order,
// each once, other keys skipped; or an array of exactly two strings (user, pass);
// nothing but white space around it. Anything else is none.
std::optional<StorageCredential> parse_storage_credential(std::string_view text);
// The built-in default, taken from the build settings.
StorageCredential default_storage_credential();

struct LoginResult {
  bool ok = false;
  std::optional<std::string> error{};
  std::optional<std::string> username{};
  bool operator==(const LoginResult&) const = default;
};

// {"ok":...,"error":...,"username":...}, absent values as null.
nlohmann::ordered_json to_json(const LoginResult& result);

// Credential-store entries. None of them caches anything.
// Deletes the user's session token. Callers ignore the outcome: signing out
// goes on whatever the store says (no entry, no store, ...).
std::expected<void, std::string> clear_token(const std::string& username);
std::expected<void, std::string> store_token(const std::string& username, const std::string& token);
std::optional<std::string> get_stored_token(const std::string& username);
// The stored credential; when it is missing or unreadable the default is written
// (a failed write is ignored) and returned. None only when the entry cannot be opened.
std::optional<StorageCredential> get_storage_credential();
std::expected<void, std::string> set_storage_credential(const std::string& user, const std::string& pass);

// Command bodies. `base_address` is "https://" + host, without a trailing slash.
LoginResult login(const std::string& base_address, const std::string& username, const std::string& password,
                  std::chrono::milliseconds time_limit = login_time_limit);
// The remembered user name when the service accepts its stored token, else none.
std::optional<std::string> check_existing_session(const std::string& base_address,
                                                  std::chrono::milliseconds time_limit = session_check_time_limit);

}  // namespace qvx::auth
