// The three rule documents, compiled into the binary from rules/ at build time.
#ifndef QUILLFEN_RULES_EMBEDDED_RULES_H
#define QUILLFEN_RULES_EMBEDDED_RULES_H

#include <string_view>

namespace quillfen::embedded {
extern const std::string_view command_risk_rules_json;
extern const std::string_view path_risk_rules_json;
extern const std::string_view content_risk_rules_json;
}  // namespace quillfen::embedded

#endif  // QUILLFEN_RULES_EMBEDDED_RULES_H
