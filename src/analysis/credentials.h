// The API keys of the AI providers and of the exchange-rate service, one
// generic secret each in the system's secret store under the target name
// "Quillfen BYOK " + the secret name (openai, anthropic, gemini,
// exchange_rate). Keys are never written to a file of the program, never
// logged and never sent back to the web UI.
#ifndef QUILLFEN_ANALYSIS_CREDENTIALS_H
#define QUILLFEN_ANALYSIS_CREDENTIALS_H

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/secret_store.h"

namespace quillfen {

// The stored text, or nothing when none is stored. Fails with "Secure
// credential is not valid UTF-8" or "Failed to read secure credential: " +
// the store's message.
Result<std::optional<std::string>> read_secure_credential(platform::SecretStore& store,
                                                          std::string_view name);

// Replaces what was stored. Fails with "Credential is too large" (over
// 4,294,967,295 bytes) or "Failed to write secure credential: " + cause.
Status write_secure_credential(platform::SecretStore& store, std::string_view name,
                               std::string_view secret);

// Nothing stored counts as deleted. Fails with "Failed to delete secure
// credential: " + cause.
Status delete_secure_credential(platform::SecretStore& store, std::string_view name);

// Provider keys travel in request headers, where a line break or a NUL
// would end the header or add one of the sender's choosing: a key holding
// an ASCII control character (U+0000 to U+001F, U+007F) is refused with
// this text, when it is saved and before any request.
inline constexpr const char* kKeyControlCharacterError =
    "API key must not contain control characters";
bool has_control_character(std::string_view text);

// Writes the submitted text trimmed of white space; a blank text writes
// nothing and keeps what was stored.
Status store_secret_if_present(platform::SecretStore& store, std::string_view name,
                               std::string_view submitted);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_CREDENTIALS_H
