// The storage credential and the token entries in the credential store.
#include <libsecret/secret.h>

#include <thread>

#include "account_settings.hpp"
#include "core/auth.hpp"
#include "keyring_fixture.hpp"
#include "platform/credential_store.hpp"
#include "tls_service.hpp"

namespace qvx::auth {
namespace {

namespace store = platform::credential_store;

// The default as the build settings give it, in the entry's compact JSON form.
std::string default_text() {
  return nlohmann::ordered_json(
             {{"user", account_settings::default_storage_user}, {"pass", account_settings::default_storage_password}})
      .dump();
}

// Each case pairs a stored text with what parse_storage_credential must return. A readable text is
// either an object with string "user" and "pass" in any order, or an array of exactly two strings,
// with whitespace allowed around it. Nested duplicate keys inside another value are tolerated. A
// text is refused if it has a duplicated top-level key (even an unrelated one like "x"), anything
// after the value (a second value, a comment, a NUL byte), or a leading byte-order mark.
TEST(StorageCredentialText, IsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<StorageCredential> read;
  };
  const StorageCredential up{"u", "p"};
  const Case cases[] = {
      {R"({"user":"u","pass":"p"})", up},
      {R"({"pass":"p","user":"u"})", up},
      {" \t\r\n{ \"user\" : \"u\" ,\n \"pass\" : \"p\" } \n", up},
      {R"({"user":"u","pass":"p","extra":{"user":1,"user":2},"more":null})", up},
      {R"(["u","p"])", up},
      {R"({"user":"\u00fc\"","pass":""})", StorageCredential{"\xC3\xBC\"", ""}},
      {R"({"user":"u"})", std::nullopt},
      {R"({"user":5,"pass":"p"})", std::nullopt},
      {R"({"user":"u","pass":null})", std::nullopt},
      {R"({"user":"u","user":"v","pass":"p"})", std::nullopt},
      {R"({"user":"u","pass":"p","pass":"p"})", std::nullopt},
      {R"({"user":"u","pass":"p","x":1,"x":2})", std::nullopt},
      {R"({"user":"u","pass":"p"}x)", std::nullopt},
      {R"({"user":"u","pass":"p"}{})", std::nullopt},
      {"\xEF\xBB\xBF{\"user\":\"u\",\"pass\":\"p\"}", std::nullopt},
      {R"({"user":"u","pass":"p"} // note)", std::nullopt},
      {R"(["u"])", std::nullopt},
      {R"(["u","p","x"])", std::nullopt},
      {R"(["u",1])", std::nullopt},
      {R"("u")", std::nullopt},
      {"null", std::nullopt},
      {"plain text", std::nullopt},
      {"", std::nullopt},
      {std::string(R"({"user":"u","pass":"p"})") + '\0' + "x", std::nullopt},
      {std::string(R"({"user":"u","pass":"p"})") + '\0', std::nullopt},
      {std::string(R"(["u","p"])") + '\0' + "]", std::nullopt},
  };
  // Streaming c.text into the failure message shows which input broke. Inputs with embedded NULs
  // print cut short.
  for (const auto& c : cases) EXPECT_EQ(parse_storage_credential(c.text), c.read) << c.text;
}

// Output is one line with "user" before "pass" and JSON escapes for the quote, backslash and line
// feed, so it round-trips through the strict reader above.
TEST(StorageCredentialText, IsWrittenCompactWithUserFirst) {
  EXPECT_EQ(to_json(StorageCredential{"a\"b", "c\\d\n"}).dump(), R"({"user":"a\"b","pass":"c\\d\n"})");
}

// The storage-credential entry is one per installation: these tests own a keyring.
class StorageEntry : public qvx::testing::PrivateKeyring {
 protected:
  // Opens the same entry the code under test uses. value() throws if opening fails, which fails
  // the test rather than returning an empty entry.
  static store::Entry entry() { return store::open(service_name, storage_entry_user, "any").value(); }
  // Drops any read error: a missing entry and an unreachable store both show as nullopt here.
  static std::optional<std::string> stored() {
    auto text = store::read(entry());
    return text ? std::optional(*text) : std::nullopt;
  }
  // Counts entries by asking the secret service directly rather than through the store wrapper. It
  // matches every item whose "username" attribute is the storage entry's user, so a second,
  // duplicate entry would show as a count of 2.
  static std::size_t item_count_and_label(std::string* label) {
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    // The table is built without destroy functions, so unref frees neither the constant key nor
    // the borrowed value.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>(storage_entry_user.data()));
    // SECRET_SEARCH_ALL returns every match rather than only the first, which the count depends
    // on.
    GList* found = secret_service_search_sync(secrets, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
    const std::size_t count = g_list_length(found);
    // An empty result is a null list whose length is 0. Only then is there no label to copy.
    if (found != nullptr && label != nullptr) {
      // secret_item_get_label returns a newly allocated copy, so it is copied into the std::string
      // and freed right after.
      gchar* text = secret_item_get_label(SECRET_ITEM(found->data));
      *label = text;
      g_free(text);
    }
    // Frees the list and drops the reference held on each found item.
    g_list_free_full(found, g_object_unref);
    g_hash_table_unref(query);
    g_object_unref(secrets);
    return count;
  }
};

// First call on an empty store: nothing stored, the build default returned, written as
// default_text(), and exactly one labelled item created.
TEST_F(StorageEntry, AnEmptyStoreGetsTheDefaultOnceAndReadsItBack) {
  const StorageCredential fallback{std::string(account_settings::default_storage_user),
                                   std::string(account_settings::default_storage_password)};
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(get_storage_credential(), fallback);
  EXPECT_EQ(stored(), default_text());
  std::string label;
  EXPECT_EQ(item_count_and_label(&label), 1u);
  EXPECT_EQ(label, "QVX Velmora Cloud storage credential");

  // Read back from the store, not re-written: a changed entry shows through.
  ASSERT_TRUE(store::write(entry(), R"({"user":"dav","pass":"pw"})"));
  EXPECT_EQ(get_storage_credential(), (StorageCredential{"dav", "pw"}));
  EXPECT_EQ(stored(), R"({"user":"dav","pass":"pw"})");
}

// Readable text is returned but not rewritten: key order, extra keys and the array form all
// survive byte for byte.
TEST_F(StorageEntry, AReadableEntryIsLeftAsItIs) {
  for (const std::string text :
       {R"({"pass":"p2","user":"u2"})", R"({"user":"u2","pass":"p2","note":[1,2]})", R"(["u2","p2"])"}) {
    ASSERT_TRUE(store::write(entry(), text));
    EXPECT_EQ(get_storage_credential(), (StorageCredential{"u2", "p2"})) << text;
    EXPECT_EQ(stored(), text);
  }
}

// Each unreadable text, including one that is not valid UTF-8, is overwritten with the default
// text. The count of 1 shows it is replaced in place, not added beside.
TEST_F(StorageEntry, AnUnreadableEntryIsReplacedByTheDefault) {
  for (const std::string text : {R"({"user":"u"})", R"({"user":7,"pass":"p"})", "plain text",
                                 R"({"user":"u","pass":"p"} trailing)", "not utf-8 \xFF"}) {
    ASSERT_TRUE(store::write(entry(), text));
    EXPECT_EQ(get_storage_credential(), default_storage_credential()) << text;
    EXPECT_EQ(stored(), default_text()) << text;
  }
  EXPECT_EQ(item_count_and_label(nullptr), 1u);
}

// Two threads race on the first call to an empty store. Both must get the default, and the store
// must end with a single item holding default_text().
TEST_F(StorageEntry, ConcurrentFirstCallsBothGetTheDefaultAndLeaveOneEntry) {
  std::optional<StorageCredential> first, second;
  std::thread a([&] { first = get_storage_credential(); });
  std::thread b([&] { second = get_storage_credential(); });
  a.join();
  b.join();
  EXPECT_EQ(first, default_storage_credential());
  EXPECT_EQ(second, default_storage_credential());
  EXPECT_EQ(stored(), default_text());
  EXPECT_EQ(item_count_and_label(nullptr), 1u);
}

// Signing in under the storage entry's own user name writes the session token into that same
// entry, as stored() shows. The next read finds it unreadable and restores both the default text
// and the label.
TEST_F(StorageEntry, ASignInUnderTheStorageEntryNameIsUndoneByTheNextRead) {
  qvx::testing::TlsService service(root / "ca");
  service.server().Post("/api/login", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("a-session-token", "text/plain");
  });
  service.start();
  EXPECT_EQ(get_storage_credential(), default_storage_credential());
  const auto result = login(service.base_address(), std::string(storage_entry_user), "pw");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(stored(), "a-session-token");
  EXPECT_EQ(get_storage_credential(), default_storage_credential());
  EXPECT_EQ(stored(), default_text());
  std::string label;
  EXPECT_EQ(item_count_and_label(&label), 1u);
  EXPECT_EQ(label, "QVX Velmora Cloud storage credential");
}

// Tokens are keyed by the exact user name: a second store for ann replaces t1 with t2, bob's token
// is untouched, and a name differing only in case finds nothing.
TEST_F(StorageEntry, TokensAreSeparatePerUserAndReplacedOnTheNextSignIn) {
  ASSERT_TRUE(store_token("ann@example.com", "t1"));
  ASSERT_TRUE(store_token("bob@example.com", "b1"));
  ASSERT_TRUE(store_token("ann@example.com", "t2"));
  EXPECT_EQ(get_stored_token("ann@example.com"), "t2");
  EXPECT_EQ(get_stored_token("bob@example.com"), "b1");
  EXPECT_EQ(get_stored_token("Ann@example.com"), std::nullopt);

  ASSERT_TRUE(clear_token("ann@example.com"));
  EXPECT_EQ(get_stored_token("ann@example.com"), std::nullopt);
  EXPECT_EQ(get_stored_token("bob@example.com"), "b1");
  // A name that never signed in: nothing to delete, and the caller may drop the reason.
  EXPECT_EQ(clear_token("never@example.com").error(), "No matching entry found in secure storage");
  // The 8-byte name holds an embedded NUL. The store rejects it with this message, lookup gives
  // nullopt, and other entries stay intact.
  EXPECT_EQ(clear_token(std::string("nul\0name", 8)).error(),
            "Attribute username is invalid: it contains a NUL character");
  EXPECT_EQ(get_stored_token(std::string("nul\0name", 8)), std::nullopt);
  EXPECT_EQ(get_stored_token("bob@example.com"), "b1");
}

class NoKeyring : public qvx::testing::PrivateBus {};

// With no reachable store, the storage credential still falls back to the default. Token lookup
// yields nullopt, storing fails with the access-error prefix, and clearing reports failure.
TEST_F(NoKeyring, TheDefaultStillServesWhenTheStoreIsOutOfReach) {
  EXPECT_EQ(get_storage_credential(), default_storage_credential());
  EXPECT_EQ(get_stored_token("ann@example.com"), std::nullopt);
  const auto stored = store_token("ann@example.com", "t");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("Couldn't access platform secure storage: ")) << stored.error();
  EXPECT_FALSE(clear_token("ann@example.com"));
}

}  // namespace
}  // namespace qvx::auth
