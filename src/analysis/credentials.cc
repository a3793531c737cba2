/*
 * Wraps the secret store so that callers use short names and get results instead of error strings.
 * Reading, writing and deleting share credential_target_name and so reach the same entry; a
 * non-empty string from the store becomes a failure with a prefix naming the operation.
 */
#include "analysis/credentials.h"

#include <cstdint>

#include "base/utf8.h"

namespace quillfen {
namespace {

bool valid_utf8(std::string_view bytes) { return utf8::sanitize(bytes) == bytes; }

std::string credential_target_name(std::string_view name) {
  return "Quillfen BYOK " + std::string(name);
}

}  // namespace

bool has_control_character(std::string_view text) {
  // The bytes must be unsigned: as signed chars, those of multi-byte UTF-8 characters would be
  // negative and pass for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Result<std::optional<std::string>> read_secure_credential(platform::SecretStore& store,
                                                          std::string_view name) {
  bool found = false;
  std::string secret;
  std::string error = store.read(credential_target_name(name), &found, &secret);
  if (!error.empty()) return fail("Failed to read secure credential: " + error);
  // A missing entry is a success without a value, which keeps it apart from a stored empty text.
  if (!found) return std::optional<std::string>();
  if (!valid_utf8(secret)) return fail("Secure credential is not valid UTF-8");
  return std::optional<std::string>(std::move(secret));
}

Status write_secure_credential(platform::SecretStore& store, std::string_view name,
                               std::string_view secret) {
  // The limit itself is still accepted.
  if (secret.size() > std::uint64_t{0xFFFFFFFF}) return fail("Credential is too large");
  std::string error =
      store.write(credential_target_name(name), std::string(name), std::string(secret));
  if (!error.empty()) return fail("Failed to write secure credential: " + error);
  return {};
}

Status delete_secure_credential(platform::SecretStore& store, std::string_view name) {
  std::string error = store.remove(credential_target_name(name));
  if (!error.empty()) return fail("Failed to delete secure credential: " + error);
  return {};
}

Status store_secret_if_present(platform::SecretStore& store, std::string_view name,
                               std::string_view submitted) {
  std::string_view secret = utf8::trim(submitted);
  if (secret.empty()) return {};
  return write_secure_credential(store, name, secret);
}

}  // namespace quillfen
