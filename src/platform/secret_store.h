// Generic secrets kept by the desktop's secret service, one per target
// name: the place for the user's API keys, never a file of the program.
//
// On Linux the store is the freedesktop Secret Service (GNOME Keyring,
// KWallet and the like) reached through libsecret: every secret is an item
// of the default collection with the attributes `target` (its target name)
// and `user`, labelled with its target name. Secrets travel as bytes; what
// they mean is the caller's business.
#ifndef QUILLFEN_PLATFORM_SECRET_STORE_H
#define QUILLFEN_PLATFORM_SECRET_STORE_H

#include <memory>
#include <string>

namespace quillfen::platform {

// Every operation answers the empty text on success, else the secret
// service's failure (secret_service_error_text). Calls go to the service on
// the caller's thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // `*found` tells whether a secret is stored under `target`; when it is,
  // `*secret` holds its bytes (possibly none).
  virtual std::string read(const std::string& target, bool* found, std::string* secret) = 0;
  // Stores the bytes, replacing what was stored under `target`.
  virtual std::string write(const std::string& target, const std::string& user,
                            const std::string& secret) = 0;
  // Nothing stored under `target` counts as success.
  virtual std::string remove(const std::string& target) = 0;
};

std::unique_ptr<SecretStore> make_libsecret_store();

// How a failure of the secret service reads: its message, trailing white
// space removed, then " (os error " + its error code + ")", as every system
// error of the program reads.
std::string secret_service_error_text(std::string message, int code);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_SECRET_STORE_H
