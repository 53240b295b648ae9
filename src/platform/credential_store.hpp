#pragma once
// The per-user credential store: one secret text per (service name, user name).
// Every call goes to the store afresh and blocks until it answers; nothing is cached.
#include <expected>
#include <string>
#include <string_view>

namespace qvx::platform::credential_store {

// Names one entry. Opening creates nothing in the store.
struct Entry {
  std::string service{};
  std::string user{};
  std::string label{};  // what a person browsing their keyring sees
};

// Fails when the store cannot address the pair (a name it refuses).
std::expected<Entry, std::string> open(std::string_view service, std::string_view user, std::string_view label);

// The entry's text. "No matching entry found in secure storage" when there is none.
std::expected<std::string, std::string> read(const Entry& entry);

// Creates the entry or replaces its text (and its label).
std::expected<void, std::string> write(const Entry& entry, std::string_view text);

// Deletes the entry. "No matching entry found in secure storage" when there is none.
std::expected<void, std::string> remove(const Entry& entry);

}  // namespace qvx::platform::credential_store
