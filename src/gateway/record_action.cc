#include "gateway/record_action.h"

#include <utility>

#include "gateway/events.h"

namespace quillfen {

Result<AgentLog> record_action(const McpServerContext& context, NewAgentLog action,
                               const AssessAction& assess) {
  RiskAssessment assessment = assess(action);
  action.risk_level = assessment.risk_level;
  action.matched_pattern = std::move(assessment.matched_pattern);
  // The row's place among the stream messages is taken as it is
  // committed, so the streams get rows in the order of their ids; its
  // message (as large as the row) and the debug line are made here, off
  // the writer that every insert waits for.
  SubscriberList::Place place;
  Result<AgentLog> row = insert_agent_log(
      *context.store, action,
      [&context, &place](const AgentLog&) { place = context.subscribers->take_place(); });
  if (!row.ok()) return row;
  send_log_event(place, row.value());
  note_log_recorded(context, row.value());
  return row;
}

}  // namespace quillfen
