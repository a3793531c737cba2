// The two assessments that the agent-facing endpoints call: a shell command
// together with what it printed, and a file access together with what it
// returned. Both combine the command and path tests with the content rules,
// which look for secrets in the text that a read produced.
//
// None of these fails: every input, however long or ill-formed, gets an
// assessment. They are pure functions of their arguments and the built-in
// rule documents, safe to call from any number of threads.
#ifndef QUILLFEN_RULES_RISK_ASSESSMENT_H
#define QUILLFEN_RULES_RISK_ASSESSMENT_H

#include <optional>
#include <string>
#include <string_view>

#include "rules/path_risk.h"
#include "rules/risk_types.h"

namespace quillfen {

using OptionalText = std::optional<std::string_view>;

// The first content rule (critical ones first) that matches the trimmed
// content, as a critical or warning assessment; nothing when the content is
// absent or blank, when the path is exempt from content tests, or when no
// rule matches.
std::optional<RiskAssessment> match_content_risk(std::string_view path, WorkspaceRoot root,
                                                 OptionalText content);

// The path whose contents a reading command printed: the first argument
// after a read verb that is not an option; nothing when the command reads no
// named file ("cat | grep x").
std::optional<std::string> read_target_of_command(std::string_view command);

// The command's own assessment, raised by the content rules on its output
// when the command reads a file and a rule ranks higher. Output of commands
// that read nothing is never tested.
RiskAssessment assess_shell_execution_risk(std::string_view command, OptionalText output,
                                           WorkspaceRoot root);

// A file access: sensitive paths first, then a level the client declared
// ("critical" counts anywhere; "warning", and with a reason "info" and
// "safe", only for reads outside the workspace that are not an agent's own
// configuration), then the content rules, then where the file lies.
RiskAssessment assess_file_read_risk(std::string_view path, WorkspaceRoot root,
                                     OptionalText declared_level, OptionalText reason,
                                     OptionalText content);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_RISK_ASSESSMENT_H
