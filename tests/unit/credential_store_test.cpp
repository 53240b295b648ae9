// The credential store against the real Secret Service (gnome-keyring).
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <atomic>

#include "keyring_fixture.hpp"
#include "test_support.hpp"

namespace qvx::platform::credential_store {
namespace {

// Every entry here is stored under this service; items_of searches on it.
constexpr std::string_view service = "QVXVelmoraCloud";
// Fixed error texts the store answers; `unreachable` is only a prefix, followed by the system's
// description.
constexpr std::string_view no_entry = "No matching entry found in secure storage";
constexpr std::string_view unreachable = "Couldn't access platform secure storage: ";

// Tests share the session keyring: each uses user names of its own.
std::string unique_user(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "@example.com";
}

Entry entry_for(const std::string& user, std::string_view label = "test entry") {
  auto entry = open(service, user, label);
  // An open error fails the test, but an empty Entry is still returned so the caller can go on.
  EXPECT_TRUE(entry) << entry.error();
  return entry.value_or(Entry{});
}

// What a person browsing the keyring sees, read straight from the Secret Service.
struct SeenItem {
  std::string label;
  std::string path;
  std::map<std::string, std::string> attributes;
};

// Asks libsecret directly, bypassing the store, for every item whose service and username
// attributes match; SECRET_SEARCH_ALL returns all matches, not just the first. Label, object path
// and attributes are copied into std strings before the GLib objects are released.
std::vector<SeenItem> items_of(const Entry& entry) {
  GError* error = nullptr;
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  EXPECT_NE(secrets, nullptr) << (error ? error->message : "");
  if (secrets == nullptr) return {};
  // The table has no free functions and points into the entry's own strings, so it owns nothing
  // and the entry must outlive the search.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>(entry.user.c_str()));
  GList* found = secret_service_search_sync(secrets, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  std::vector<SeenItem> seen;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = SECRET_ITEM(node->data);
    SeenItem one;
    gchar* label = secret_item_get_label(item);
    one.label = label != nullptr ? label : "";
    g_free(label);
    // The item's D-Bus object path, which the error about several matching items is expected to
    // quote.
    one.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter it;
    gpointer key = nullptr, value = nullptr;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      one.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
    }
    g_hash_table_unref(attributes);
    seen.push_back(std::move(one));
  }
  // Frees the list and drops the reference held on each item.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(query);
  g_object_unref(secrets);
  return seen;
}

// Creates a second item with the same attributes as the entry's first one,
// as another program (or a keyring sync) could.
void duplicate(const Entry& entry) {
  const auto seen = items_of(entry);
  ASSERT_EQ(seen.size(), 1u);
  GError* error = nullptr;
  // Opening a session lets a secret value be sent when creating the item.
  SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(secrets, nullptr);
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [key, value] : seen[0].attributes) {
    g_hash_table_insert(attributes, const_cast<char*>(key.c_str()), const_cast<char*>(value.c_str()));
  }
  SecretValue* secret = secret_value_new("other", -1, "text/plain");
  // The copy has the original's attributes but its own label "copy" and text "other", so it
  // matches the same entry.
  SecretItem* item = secret_item_create_sync(collection, nullptr, attributes, "copy", secret, SECRET_ITEM_CREATE_NONE,
                                             nullptr, &error);
  EXPECT_NE(item, nullptr) << (error ? error->message : "");
  if (item != nullptr) g_object_unref(item);
  secret_value_unref(secret);
  g_hash_table_unref(attributes);
  g_object_unref(collection);
  g_object_unref(secrets);
}

TEST(CredentialStore, WritesReadsReplacesAndDeletesOneEntryPerPair) {
  const auto alice = entry_for(unique_user("alice"), "QVX Velmora Cloud session token for alice");
  const auto bob = entry_for(unique_user("bob"));

  EXPECT_EQ(read(alice).error(), no_entry);
  ASSERT_TRUE(write(alice, "first"));
  ASSERT_TRUE(write(bob, "bob's text, ünïcode \xF0\x9F\x94\x91\n"));
  // Writing alice again replaces the text; items_of below shows that this leaves one item, not
  // two.
  ASSERT_TRUE(write(alice, "second"));
  EXPECT_EQ(read(alice).value(), "second");
  EXPECT_EQ(read(bob).value(), "bob's text, ünïcode \xF0\x9F\x94\x91\n");

  // One item for the pair, labelled for people, addressed by service and user name.
  const auto seen = items_of(alice);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "QVX Velmora Cloud session token for alice");
  EXPECT_EQ(seen[0].attributes.at("service"), service);
  EXPECT_EQ(seen[0].attributes.at("username"), alice.user);

  ASSERT_TRUE(remove(alice));
  EXPECT_EQ(read(alice).error(), no_entry);
  // Removing what is already gone reports no entry rather than success.
  EXPECT_EQ(remove(alice).error(), no_entry);
  EXPECT_EQ(read(bob).value(), "bob's text, ünïcode \xF0\x9F\x94\x91\n");
  ASSERT_TRUE(remove(bob));
}

TEST(CredentialStore, UserNamesAreExactAndMayBeEmpty) {
  // The name starts with two spaces; the uppercased and trimmed forms below must not find it, so
  // matching is exact.
  const std::string name = unique_user("  Carol");
  auto upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(write(entry_for(name), "mixed"));
  EXPECT_EQ(read(entry_for(upper)).error(), no_entry);
  EXPECT_EQ(read(entry_for(name.substr(2))).error(), no_entry);

  const auto empty = entry_for("");
  ASSERT_TRUE(write(empty, "")) << "an empty name and an empty text are still an entry";
  EXPECT_EQ(read(empty).value(), "");
  EXPECT_TRUE(remove(empty));
  EXPECT_TRUE(remove(entry_for(name)));
}

TEST(CredentialStore, RefusesNamesItCannotAddressExactly) {
  // A std::string with an explicit length keeps the NUL a plain literal would stop at.
  EXPECT_EQ(open(service, std::string("ali\0ce", 6), "x").error(),
            "Attribute username is invalid: it contains a NUL character");
  EXPECT_EQ(open(service, "bad \xFF", "x").error(), "Attribute username is invalid: it is not valid UTF-8");
  EXPECT_EQ(open(std::string("QVX\0", 4), "alice", "x").error(),
            "Attribute service is invalid: it contains a NUL character");
}

TEST(CredentialStore, TextThatIsNotUtf8ReadsAsAnError) {
  const auto entry = entry_for(unique_user("bytes"));
  // Writing bytes that are not UTF-8 succeeds; only reading them back refuses.
  ASSERT_TRUE(write(entry, "tok\xC3\x28"));
  EXPECT_EQ(read(entry).error(), "Data is not UTF-8 encoded");
  EXPECT_TRUE(remove(entry));
}

TEST(CredentialStore, SeveralMatchingItemsAreReportedNotGuessed) {
  const auto entry = entry_for(unique_user("twice"));
  ASSERT_TRUE(write(entry, "one"));
  duplicate(entry);
  const auto seen = items_of(entry);
  ASSERT_EQ(seen.size(), 2u);
  // Read, write and remove all refuse, and each names both items' paths instead of picking one.
  for (const auto& outcome : {read(entry).error(), write(entry, "x").error(), remove(entry).error()}) {
    EXPECT_TRUE(outcome.starts_with("Entry is matched by 2 credentials: [")) << outcome;
    EXPECT_NE(outcome.find(seen[0].path), std::string::npos) << outcome;
    EXPECT_NE(outcome.find(seen[1].path), std::string::npos) << outcome;
  }
}

// The fixture provides stop_keyring and start_keyring for a keyring of its own.
class PrivateStore : public qvx::testing::PrivateKeyring {};

TEST_F(PrivateStore, EntriesOutliveARestartOfTheKeyring) {
  const auto entry = entry_for("dora@example.com");
  ASSERT_TRUE(write(entry, "kept"));
  stop_keyring();
  // While the keyring is stopped, a read reports the store unreachable, not a missing entry.
  EXPECT_TRUE(read(entry).error().starts_with(unreachable)) << read(entry).error();
  start_keyring();
  EXPECT_EQ(read(entry).value(), "kept");
}

TEST_F(PrivateStore, ALockedKeyringIsNotMistakenForAMissingEntry) {
  const auto kept = entry_for("erin@example.com");
  ASSERT_TRUE(write(kept, "token"));
  {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(secrets, nullptr);
    GList* collections = secret_service_get_collections(secrets);
    // Locks every collection; the count locked must equal the number of collections, or the test
    // stops.
    ASSERT_EQ(secret_service_lock_sync(secrets, collections, nullptr, nullptr, &error), g_list_length(collections))
        << (error ? error->message : "");
    g_list_free_full(collections, g_object_unref);
    g_object_unref(secrets);
  }
  const std::string locked = std::string(unreachable) + "the keyring that holds the entry is locked";
  EXPECT_EQ(read(kept).error(), locked);
  EXPECT_EQ(write(kept, "new").error(), locked);
  EXPECT_EQ(remove(kept).error(), locked);
  // A new entry has no locked keyring holding it, so writing one names the default keyring, while
  // reading one still answers no entry.
  EXPECT_EQ(write(entry_for("new@example.com"), "x").error(),
            std::string(unreachable) + "the default keyring is locked");
  EXPECT_EQ(read(entry_for("new@example.com")).error(), no_entry);
}

// Without a Secret Service every operation says the store cannot be reached,
// with the system's description after the fixed words.
class Unreachable : public qvx::testing::PrivateBus, public ::testing::WithParamInterface<const char*> {};

TEST_P(Unreachable, EveryOperationSaysTheStoreCannotBeReached) {
  const std::string how = GetParam();
  // "no bus" removes both ways of finding a session bus, "dead bus" points at a socket that does
  // not exist, and the remaining case keeps the fixture's bus with no keyring on it.
  if (how == "no bus") {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
  } else if (how == "dead bus") {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-such-socket").string()).c_str(), 1);
  }  // else: a bus on which no keyring runs
  const auto entry = entry_for("frank@example.com");
  for (const auto& outcome : {read(entry).error(), write(entry, "x").error(), remove(entry).error()}) {
    EXPECT_TRUE(outcome.starts_with(unreachable)) << outcome;
    // More than a few characters after the prefix means the system's description is there, and no
    // raw GDBus error name leaks through.
    EXPECT_GT(outcome.size(), unreachable.size() + 5) << outcome;
    EXPECT_EQ(outcome.find("GDBus.Error"), std::string::npos) << outcome;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, Unreachable, ::testing::Values("no keyring", "no bus", "dead bus"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may not hold spaces, so "no keyring" becomes "no_keyring".
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

}  // namespace
}  // namespace qvx::platform::credential_store
