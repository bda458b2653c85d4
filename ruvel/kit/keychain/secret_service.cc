// The keychain over the desktop's Secret Service, through libsecret.
//
// An item is a secret in the default collection (the user's login keyring)
// carrying two attributes, "service" and "account", under this kit's own
// schema; the secret's value is the blob, stored as binary data so that any
// bytes (an empty blob included) come back as they went in. Items are
// stored under the schema's name but found by the two attributes alone: a
// keyring daemon that loaded its keyring locked knows no item's schema (it
// is kept encrypted), so a search that names the schema finds nothing there
// and never asks for the unlock. libsecret's
// synchronous calls run their own main context, so they may be made from any
// thread; the kit adds no lock.
//
// libsecret is opened on the first keychain call (base/library.h says why);
// when it cannot be, every call fails with the loader's reason.
#include <libsecret/secret.h>

#include <mutex>

#include "base/library.h"
#include "keychain/keychain.h"

namespace ruvel::keychain {

namespace {

// Filled once by loadSecret(), only read after a load that succeeded
// (call_once orders the filling before every reader).
struct SecretLib {
  ::SecretService* (*service_get_sync)(SecretServiceFlags, GCancellable*, GError**);
  GList* (*service_search_sync)(::SecretService*, const SecretSchema*, GHashTable*, SecretSearchFlags, GCancellable*,
                                GError**);
  GHashTable* (*attributes_build)(const SecretSchema*, ...);
  gboolean (*item_get_locked)(SecretItem*);
  SecretValue* (*item_get_secret)(SecretItem*);
  void (*hash_table_unref)(GHashTable*);
  void (*list_free_full)(GList*, GDestroyNotify);
  void (*object_unref)(gpointer);
  gboolean (*password_store_binary_sync)(const SecretSchema*, const gchar*, const gchar*, SecretValue*,
                                         GCancellable*, GError**, ...);
  gboolean (*password_clear_sync)(const SecretSchema*, GCancellable*, GError**, ...);
  SecretValue* (*value_new)(const gchar*, gssize, const gchar*);
  const gchar* (*value_get)(SecretValue*, gsize*);
  void (*value_unref)(gpointer);
  GQuark (*error_get_quark)();
  gboolean (*error_matches)(const GError*, GQuark, gint);
  void (*error_free)(GError*);
} gSecret;

nimbrel::base::Error loadSecret() {
  static std::once_flag once;
  static nimbrel::base::Error err;
  std::call_once(once, [] {
    namespace base = ::nimbrel::base;
    SecretLib& l = gSecret;
    // g_error_* come from GLib, which libsecret itself depends on: dlsym
    // looks through the library's dependencies too.
    err = base::OpenLibrary("libsecret-1.so.0",
                            {base::Sym("secret_service_get_sync", l.service_get_sync),
                             base::Sym("secret_service_search_sync", l.service_search_sync),
                             base::Sym("secret_attributes_build", l.attributes_build),
                             base::Sym("secret_item_get_locked", l.item_get_locked),
                             base::Sym("secret_item_get_secret", l.item_get_secret),
                             base::Sym("g_hash_table_unref", l.hash_table_unref),
                             base::Sym("g_list_free_full", l.list_free_full),
                             base::Sym("g_object_unref", l.object_unref),
                             base::Sym("secret_password_store_binary_sync", l.password_store_binary_sync),
                             base::Sym("secret_password_clear_sync", l.password_clear_sync),
                             base::Sym("secret_value_new", l.value_new), base::Sym("secret_value_get", l.value_get),
                             base::Sym("secret_value_unref", l.value_unref),
                             base::Sym("secret_error_get_quark", l.error_get_quark),
                             base::Sym("g_error_matches", l.error_matches), base::Sym("g_error_free", l.error_free)});
  });
  return err;
}

Status unavailable(const nimbrel::base::Error& err) { return Status{-1, err.text()}; }

static_assert(kStatusLocked == SECRET_ERROR_IS_LOCKED, "the kit's locked status is the Secret Service's own");

const SecretSchema kSchema = {
    "com.nimbrel.keychain.Item",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The same attributes for finding and deleting items: without the schema's
// name in the search (see the top of the file).
const SecretSchema kLookup = {
    "com.nimbrel.keychain.Item",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// A failed call as a status. Codes of different error domains overlap, so
// the code alone says little; the message carries the Secret Service's or
// the bus's own text. 0 is success, kStatusNotFound is "no such item" and
// kStatusLocked a keyring that stayed locked for the kit, so none of them may
// stand for another failure.
Status fromError(GError* err) {
  Status st;
  const GQuark secret = gSecret.error_get_quark();
  if (gSecret.error_matches(err, secret, SECRET_ERROR_NO_SUCH_OBJECT)) {
    st.code = kStatusNotFound;
  } else {
    if (gSecret.error_matches(err, secret, SECRET_ERROR_IS_LOCKED)) {
      st.code = kStatusLocked;
    } else {
      st.code = (err->code == 0 || err->code == kStatusNotFound || err->code == kStatusLocked) ? -1 : err->code;
    }
    if (err->message != nullptr) st.message = err->message;
  }
  gSecret.error_free(err);
  return st;
}

class SecretService : public Backend {
 public:
  // The item is searched for with the Secret Service's Unlock of a locked
  // one (the keyring's own prompt for its password, where the desktop can
  // show one). An item that stays locked (the prompt cancelled, or none
  // could be shown) is there all the same: a failure, never "not found",
  // so that a locked keyring is not taken for a missing session.
  Status Get(std::string_view service, std::string_view account, std::string* data) override {
    if (nimbrel::base::Error e = loadSecret()) return unavailable(e);
    std::string s(service), a(account);
    GError* err = nullptr;
    ::SecretService* ss = gSecret.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (err != nullptr) {
      if (ss != nullptr) gSecret.object_unref(ss);
      return fromError(err);
    }
    GHashTable* attributes = gSecret.attributes_build(&kLookup, "service", s.c_str(), "account", a.c_str(), nullptr);
    GList* items = gSecret.service_search_sync(
        ss, &kLookup, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err);
    if (attributes != nullptr) gSecret.hash_table_unref(attributes);
    gSecret.object_unref(ss);
    if (err != nullptr) {
      if (items != nullptr) gSecret.list_free_full(items, gSecret.object_unref);
      return fromError(err);
    }
    Status st{kStatusNotFound, std::nullopt};
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (gSecret.item_get_locked(item)) {
        st = Status{kStatusLocked, "the keyring is locked"};
        continue;
      }
      SecretValue* value = gSecret.item_get_secret(item);
      if (value == nullptr) continue;
      gsize len = 0;
      const gchar* bytes = gSecret.value_get(value, &len);
      data->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
      gSecret.value_unref(value);
      st = Status{};
      break;
    }
    if (items != nullptr) gSecret.list_free_full(items, gSecret.object_unref);
    return st;
  }

  Status Set(std::string_view service, std::string_view account, std::string_view data) override {
    if (nimbrel::base::Error e = loadSecret()) return unavailable(e);
    std::string s(service), a(account);
    std::string label = s + " " + a;
    // libsecret copies the bytes; an empty blob still needs a valid pointer.
    SecretValue* value = gSecret.value_new(data.empty() ? "" : data.data(), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = gSecret.password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                                    nullptr);
    gSecret.value_unref(value);
    if (err != nullptr) return fromError(err);
    if (!ok) return Status{-1, std::nullopt};
    return Status{};
  }

  Status Del(std::string_view service, std::string_view account) override {
    if (nimbrel::base::Error e = loadSecret()) return unavailable(e);
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        gSecret.password_clear_sync(&kLookup, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (err != nullptr) return fromError(err);
    if (!removed) return Status{kStatusNotFound, std::nullopt};
    return Status{};
  }
};

}  // namespace

Backend& SecretServiceBackend() {
  static SecretService* backend = new SecretService();
  return *backend;
}

}  // namespace ruvel::keychain
