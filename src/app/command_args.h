// Decoding the arguments of the invoke bridge's commands. A missing key, a
// key given twice or a value of the wrong type refuses the call before any
// body runs, with the text "invalid args `KEY` for command `COMMAND`: " and
// what was wrong. Records follow the settings file's rules: object form
// (members by name, others skipped, none twice) or array form (members by
// position, no more elements than members). The arguments come from
// read_json_marking_repeats, which marks members given twice.
#ifndef QUILLFEN_APP_COMMAND_ARGS_H
#define QUILLFEN_APP_COMMAND_ARGS_H

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/analysis_payload.h"
#include "base/result.h"
#include "settings/settings.h"

namespace quillfen {

struct ByokApiKeysArg {
  std::string openai;
  std::string anthropic;
  std::string gemini;
};

struct ExchangeRateSaveRequestArg {
  std::string display_currency;
  std::string api_key;
};

// Each takes the command's name (for the error text), the arguments object
// and the key.
Result<bool> bool_arg(const char* command, const nlohmann::json& args, const char* key);
Result<std::uint16_t> port_arg(const char* command, const nlohmann::json& args, const char* key);
Result<std::string> text_arg(const char* command, const nlohmann::json& args, const char* key);
Result<AnalyzeLogRequest> analyze_log_request_arg(const char* command, const nlohmann::json& args,
                                                  const char* key);
Result<ByokSettings> byok_settings_arg(const char* command, const nlohmann::json& args,
                                       const char* key);
Result<ByokApiKeysArg> byok_api_keys_arg(const char* command, const nlohmann::json& args,
                                         const char* key);
Result<ExchangeRateSaveRequestArg> exchange_rate_save_request_arg(const char* command,
                                                                  const nlohmann::json& args,
                                                                  const char* key);

}  // namespace quillfen

#endif  // QUILLFEN_APP_COMMAND_ARGS_H
