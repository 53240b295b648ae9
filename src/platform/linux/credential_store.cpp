// The credential store on Linux: the Secret Service (gnome-keyring, KWallet, ...)
// through libsecret's synchronous API, which is safe to call from worker threads.
//
// Every entry is one item with the attributes `service` and `username`. Locked
// items are never unlocked from here: an unlock prompt could hang a command task
// for as long as nobody answers it, so a locked keyring reads as "can't access".
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "core/text.hpp"
#include "platform/linux/glib_ptr.hpp"

namespace qvx::platform::credential_store {

namespace {

constexpr std::string_view no_entry_text = "No matching entry found in secure storage";
constexpr std::string_view unreachable_prefix = "Couldn't access platform secure storage: ";
constexpr std::string_view failure_prefix = "Platform secure storage failure: ";

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Receives a GError out-parameter and owns what it gets.
class ErrorSlot {
 public:
  GError** out() { return &raw_; }
  GErrorPtr take() { return GErrorPtr(std::exchange(raw_, nullptr)); }
  ~ErrorSlot() {
    if (raw_ != nullptr) g_error_free(raw_);
  }

 private:
  GError* raw_ = nullptr;
};

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = "com.qvx.VelmoraCloud.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// The message without the "GDBus.Error:org.freedesktop...: " prefix of remote errors.
std::string message_of(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message != nullptr ? error->message : "unknown error";
}

std::string prefixed(std::string_view prefix, std::string_view description) {
  std::string text;
  text.reserve(prefix.size() + description.size());
  text.append(prefix).append(description);
  return text;
}

std::string unreachable(std::string_view description) { return prefixed(unreachable_prefix, description); }

std::string store_failure(std::string_view description) { return prefixed(failure_prefix, description); }

// The store answered, or was there and went away: tell "cannot reach it" apart
// from "it failed".
std::string call_failure(GError* error) {
  const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
                    g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
                    g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
  const std::string message = message_of(error);
  return gone ? unreachable(message) : store_failure(message);
}

const std::string& locked_text() {
  static const std::string text = unreachable("the keyring that holds the entry is locked");
  return text;
}

std::expected<GObjectPtr<SecretService>, std::string> connect() {
  ErrorSlot error;
  // A connection of our own for every call rather than libsecret's shared one,
  // which would keep a dead session after the keyring daemon restarts.
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (service == nullptr) {
    // No bus, no Secret Service on the bus, or a session that cannot be opened.
    auto owned = error.take();
    return std::unexpected(unreachable(owned ? message_of(owned.get()) : "no Secret Service"));
  }
  return GObjectPtr<SecretService>(service);
}

// The attribute table borrows the entry's texts; it must not outlive the entry.
AttributesPtr attributes_of(const Entry& entry) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(entry.user.c_str()));
  return table;
}

class Items {
 public:
  explicit Items(GList* list) : list_(list) {}
  Items(Items&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  Items& operator=(Items&&) = delete;
  ~Items() { g_list_free_full(list_, g_object_unref); }

  std::size_t size() const { return g_list_length(list_); }
  SecretItem* first() const { return SECRET_ITEM(list_->data); }

  std::string listing() const {
    std::string text = "[";
    for (GList* node = list_; node != nullptr; node = node->next) {
      if (node != list_) text += ", ";
      text += g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data));
    }
    return text + "]";
  }

 private:
  GList* list_;
};

// Every item of the pair, in any collection, locked or not, without unlocking.
std::expected<Items, std::string> search(SecretService* service, const Entry& entry, bool load_secrets) {
  const auto attributes = attributes_of(entry);
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  ErrorSlot error;
  GList* found = secret_service_search_sync(service, schema(), attributes.get(), flags, nullptr, error.out());
  if (auto owned = error.take()) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(call_failure(owned.get()));
  }
  return Items(found);
}

// The one unlocked item of the pair, or the error that says why there is none.
std::expected<Items, std::string> find_one(SecretService* service, const Entry& entry, bool load_secrets) {
  auto items = search(service, entry, load_secrets);
  if (!items) return items;
  const std::size_t count = items->size();
  if (count == 0) return std::unexpected(std::string(no_entry_text));
  if (count > 1) {
    return std::unexpected("Entry is matched by " + std::to_string(count) + " credentials: " + items->listing());
  }
  if (secret_item_get_locked(items->first())) return std::unexpected(locked_text());
  return items;
}

std::expected<void, std::string> check_name(std::string_view attribute, std::string_view value) {
  std::string reason;
  if (value.find('\0') != std::string_view::npos) {
    reason = "it contains a NUL character";
  } else if (!text::is_valid_utf8(value)) {
    reason = "it is not valid UTF-8";
  } else {
    return {};
  }
  return std::unexpected("Attribute " + std::string(attribute) + " is invalid: " + reason);
}

}  // namespace

std::expected<Entry, std::string> open(std::string_view service, std::string_view user, std::string_view label) {
  // Attribute values travel as D-Bus strings (UTF-8) and as C strings inside
  // libsecret: a NUL would silently cut the name and address another entry.
  if (auto valid = check_name("service", service); !valid) return std::unexpected(valid.error());
  if (auto valid = check_name("username", user); !valid) return std::unexpected(valid.error());
  return Entry{std::string(service), std::string(user), text::utf8_lossy(label)};
}

std::expected<std::string, std::string> read(const Entry& entry) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto items = find_one(service->get(), entry, true);
  if (!items) return std::unexpected(items.error());
  SecretItem* item = items->first();
  SecretValuePtr value(secret_item_get_secret(item));
  if (!value) {
    ErrorSlot error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) {
      auto owned = error.take();
      return std::unexpected(owned ? call_failure(owned.get()) : locked_text());
    }
    value.reset(secret_item_get_secret(item));
    if (!value) return std::unexpected(locked_text());
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes, length);
  if (!text::is_valid_utf8(text)) return std::unexpected("Data is not UTF-8 encoded");
  return text;
}

std::expected<void, std::string> write(const Entry& entry, std::string_view text) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  SecretValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));

  auto items = search(service->get(), entry, false);
  if (!items) return std::unexpected(items.error());
  const std::size_t count = items->size();
  if (count > 1) {
    return std::unexpected("Entry is matched by " + std::to_string(count) + " credentials: " + items->listing());
  }
  ErrorSlot error;
  if (count == 1) {
    SecretItem* item = items->first();
    if (secret_item_get_locked(item)) return std::unexpected(locked_text());
    if (!secret_item_set_secret_sync(item, value.get(), nullptr, error.out())) {
      auto owned = error.take();
      return std::unexpected(owned ? call_failure(owned.get()) : store_failure("write refused"));
    }
    const std::unique_ptr<gchar, decltype(&g_free)> label(secret_item_get_label(item), &g_free);
    if (label == nullptr || entry.label != label.get()) {
      // The text is in place; a label that cannot be changed is not worth failing for.
      (void)secret_item_set_label_sync(item, entry.label.c_str(), nullptr, nullptr);
    }
    return {};
  }

  // A new item goes to the default keyring; refuse rather than prompt when it is locked.
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (auto owned = error.take()) return std::unexpected(call_failure(owned.get()));
  if (collection && secret_collection_get_locked(collection.get())) {
    return std::unexpected(unreachable("the default keyring is locked"));
  }
  const auto attributes = attributes_of(entry);
  if (!secret_service_store_sync(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                 entry.label.c_str(), value.get(), nullptr, error.out())) {
    auto owned = error.take();
    return std::unexpected(owned ? call_failure(owned.get()) : store_failure("write refused"));
  }
  return {};
}

std::expected<void, std::string> remove(const Entry& entry) {
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  auto items = find_one(service->get(), entry, false);
  if (!items) return std::unexpected(items.error());
  ErrorSlot error;
  if (!secret_item_delete_sync(items->first(), nullptr, error.out())) {
    auto owned = error.take();
    return std::unexpected(owned ? call_failure(owned.get()) : store_failure("delete refused"));
  }
  return {};
}

}  // namespace qvx::platform::credential_store
