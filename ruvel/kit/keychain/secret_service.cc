// The keychain over the desktop's Secret Service, through libsecret.
//
// An item is a secret in the default collection (the user's login keyring)
// carrying two attributes, "service" and "account", under this kit's own
// schema; the secret's value is the blob, stored as binary data so that any
// bytes (an empty blob included) come back as they went in. libsecret's
// synchronous calls run their own main context, so they may be made from any
// thread; the kit adds no lock.
#include <libsecret/secret.h>

#include "keychain/keychain.h"

namespace ruvel::keychain {

namespace {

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

// A failed call as a status. Codes of different error domains overlap, so
// the code alone says little; the message carries the Secret Service's or
// the bus's own text. 0 is success and kStatusNotFound is "no such item" for
// the kit, so neither may stand for a failure.
Status fromError(GError* err) {
  Status st;
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
    st.code = kStatusNotFound;
  } else {
    st.code = (err->code == 0 || err->code == kStatusNotFound) ? -1 : err->code;
    if (err->message != nullptr) st.message = err->message;
  }
  g_error_free(err);
  return st;
}

class SecretService : public Backend {
 public:
  Status Get(std::string_view service, std::string_view account, std::string* data) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(&kSchema, nullptr, &err, "service", s.c_str(),
                                                            "account", a.c_str(), nullptr);
    if (err != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return fromError(err);
    }
    if (value == nullptr) return Status{kStatusNotFound, std::nullopt};
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    data->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? len : 0);
    secret_value_unref(value);
    return Status{};
  }

  Status Set(std::string_view service, std::string_view account, std::string_view data) override {
    std::string s(service), a(account);
    std::string label = s + " " + a;
    // libsecret copies the bytes; an empty blob still needs a valid pointer.
    SecretValue* value = secret_value_new(data.empty() ? "" : data.data(), static_cast<gssize>(data.size()),
                                          "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                                                    nullptr);
    secret_value_unref(value);
    if (err != nullptr) return fromError(err);
    if (!ok) return Status{-1, std::nullopt};
    return Status{};
  }

  Status Del(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* err = nullptr;
    gboolean removed =
        secret_password_clear_sync(&kSchema, nullptr, &err, "service", s.c_str(), "account", a.c_str(), nullptr);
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
