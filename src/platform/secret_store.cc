#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace quillfen::platform {
namespace {

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "dev.brantock.quillfen.Credential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The service's message, trailing white space removed; frees the error.
std::string take_message(GError* error) {
  std::string text = error->message != nullptr ? error->message : "unknown secret service error";
  g_error_free(error);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

class LibsecretStore : public SecretStore {
 public:
  std::string read(const std::string& target, bool* found, std::string* secret) override {
    *found = false;
    secret->clear();
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error,
                                                            "target", target.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return take_message(error);
    }
    if (value == nullptr) return "";
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    secret->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    *found = true;
    return "";
  }

  std::string write(const std::string& target, const std::string& user,
                    const std::string& secret) override {
    GError* error = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "text/plain");
    gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr, &error,
        "target", target.c_str(), "user", user.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return take_message(error);
    if (!stored) return "the secret service did not store the secret";
    return "";
  }

  std::string remove(const std::string& target) override {
    GError* error = nullptr;
    // False without an error means nothing was stored: success too.
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target.c_str(),
                               nullptr);
    if (error != nullptr) return take_message(error);
    return "";
  }
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace quillfen::platform
