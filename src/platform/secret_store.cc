/*
 * Keeps secrets in the desktop's secret service through libsecret's blocking calls. Each operation
 * of the store makes one call with the shared schema and passes a GError through take_message,
 * which turns it into the answer's text and frees it. The store holds no data of its own, so its
 * operations depend only on what the service holds at that moment.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace quillfen::platform {
namespace {

// The schema is static because libsecret is given its address with every call. The entry with the
// null name ends the attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"dev.brantock.quillfen.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// The failure's text; frees the error.
std::string take_message(GError* error) {
  // The text must be built before the error is freed, as the message belongs to the error.
  std::string text = secret_service_error_text(
      error->message != nullptr ? error->message : "unknown secret service error", error->code);
  g_error_free(error);
  return text;
}

class LibsecretStore : public SecretStore {
 public:
  std::string read(const std::string& target, bool* found, std::string* secret) override {
    *found = false;
    secret->clear();
    GError* error = nullptr;
    // The lookup names the target alone, so a secret is found whatever user it was written with.
    // The last null ends the list of attribute pairs.
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error,
                                                            "target", target.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return take_message(error);
    }
    // No value and no error means that nothing is stored: the answer is success, with `*found`
    // still false.
    if (value == nullptr) return "";
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is passed along so that zero bytes inside the secret survive. A null pointer
    // becomes an empty secret, which still counts as found.
    secret->assign(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    *found = true;
    return "";
  }

  std::string write(const std::string& target, const std::string& user,
                    const std::string& secret) override {
    GError* error = nullptr;
    // The value holds its own copy of the bytes, and our reference is dropped right after the
    // store call, before either way of failing is looked at.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored = secret_password_store_binary_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, target.c_str(), value, nullptr, &error,
        "target", target.c_str(), "user", user.c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) return take_message(error);
    // The call can answer false without setting an error; code 0 then stands in for the error
    // code.
    if (!stored) return secret_service_error_text("the secret service did not store the secret", 0);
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

// Takes the message by value and trims its own copy: "Timeout was reached\n" with code 24 becomes
// "Timeout was reached (os error 24)".
std::string secret_service_error_text(std::string message, int code) {
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
          message.back() == '\t' || message.back() == '\v' || message.back() == '\f')) {
    message.pop_back();
  }
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace quillfen::platform
