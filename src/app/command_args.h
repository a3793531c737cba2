// Decoding the arguments of the invoke bridge's commands. A missing key or a
// value of the wrong type refuses the call before any body runs, with the
// text "invalid args `KEY` for command `COMMAND`: " and what was wrong.
#ifndef QUILLFEN_APP_COMMAND_ARGS_H
#define QUILLFEN_APP_COMMAND_ARGS_H

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/settings.h"

namespace quillfen {

// The recorded action as the web UI sends it back for analysis.
struct AnalyzeLogInputArg {
  std::int64_t id = 0;
  std::string timestamp;
  std::string agent_name;
  std::optional<std::string> note;
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::string risk_level;
  std::string action_type;
  std::optional<std::string> matched_pattern;
};

struct AnalyzeLogRequestArg {
  std::string provider_id;
  std::optional<std::string> locale;
  AnalyzeLogInputArg log;
};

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
Result<AnalyzeLogRequestArg> analyze_log_request_arg(const char* command,
                                                     const nlohmann::json& args,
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
