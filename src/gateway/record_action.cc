#include "gateway/record_action.h"

#include <utility>

#include "gateway/events.h"

namespace quillfen {

Result<AgentLog> record_action(const McpServerContext& context, NewAgentLog action,
                               const AssessAction& assess) {
  RiskAssessment assessment = assess(action);
  action.risk_level = assessment.risk_level;
  action.matched_pattern = std::move(assessment.matched_pattern);
  // The broadcast runs as the row is committed, so the streams get rows in
  // the order of their ids; the debug line is written here, off the writer
  // that every insert waits for.
  Result<AgentLog> row = insert_agent_log(
      *context.store, action,
      [&context](const AgentLog& stored) { broadcast_log_event(context, stored); });
  if (row.ok()) note_log_recorded(context, row.value());
  return row;
}

}  // namespace quillfen
