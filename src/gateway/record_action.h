// The one road of a reported action, shared by every intake (POST /log,
// the Claude Code hook endpoint, the MCP tools): its risk is assessed, it is
// stored, the stored row goes to every /events stream, and a row that is not
// "safe" gets its "log recorded" line in the debug log.
//
// What differs between the intakes stays with them: what they read from
// their request, what the assessment looks at, and how they answer.
#ifndef QUILLFEN_GATEWAY_RECORD_ACTION_H
#define QUILLFEN_GATEWAY_RECORD_ACTION_H

#include <functional>

#include "base/result.h"
#include "gateway/context.h"
#include "rules/risk_types.h"
#include "store/agent_log.h"

namespace quillfen {

// The intake's own assessment of the action it read (its texts as the
// agent sent them, before the insert masks them): the level to store and
// the label of what decided it. It may look at more than the row holds, such
// as a path or a declared level that only the intake knows.
using AssessAction = std::function<RiskAssessment(const NewAgentLog& action)>;

// Assesses `action` with `assess` and stores it with that level and label
// (whatever `action` held there is replaced), broadcasts the stored row to
// the /events streams, writes its debug line and returns it. On failure it
// returns the insert's error text, and nothing is broadcast or logged.
Result<AgentLog> record_action(const McpServerContext& context, NewAgentLog action,
                               const AssessAction& assess);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_RECORD_ACTION_H
