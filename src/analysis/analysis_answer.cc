/*
 * Turns a model's answer text into an AnalysisJsonV2 and that record into the lines shown to the
 * user. parse_analysis_json strips the fence and runs the JSON parser with a DuplicateWatch
 * listening; read_analysis, read_finding and read_evidence then pull the members out through
 * Fields. build_analysis_lists ranks the findings, words them with the label helpers and fills the
 * lists under small limits. A record may be an object or an array of values in member order, so
 * the name tables, child_kind and the order of the read calls must agree.
 */
#include "analysis/analysis_answer.h"

#include <algorithm>
#include <optional>
#include <set>

#include "analysis/text.h"
#include "base/ascii.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

using analysis_text::trimmed;
using nlohmann::json;

// ---- Reading the answer ------------------------------------------------

enum class Kind { kOther, kAnalysis, kFindings, kFinding, kEvidenceList, kEvidence };

// The order is part of the format, since in array form a value is known by its index alone.
// child_kind finds "findings" here at index 3, and read_analysis must read in the same order.
constexpr std::string_view kAnalysisMembers[] = {
    "overall_risk",      "confidence",          "summary",        "findings",
    "immediate_actions", "false_positive_note", "missing_context"};
constexpr std::string_view kFindingMembers[] = {"category", "severity", "confidence",
                                                "evidence", "impact",   "recommendation"};
// Used for repeated keys only. Containers inside an evidence record are not watched, so no index
// is looked up here.
constexpr std::string_view kEvidenceMembers[] = {"source", "quote"};

template <std::size_t N>
bool listed(const std::string_view (&members)[N], std::string_view name) {
  return std::find(std::begin(members), std::end(members), name) != std::end(members);
}

// The JSON reader keeps the last of two equal keys without a word, so the
// parse watches the keys of every record object itself: a listed member
// given twice makes the answer invalid, while members not listed (and what
// lies below them) are ignored, twice or not.
class DuplicateWatch {
 public:
  bool found() const { return duplicate_; }

  // The parser calls this at each start, end, key and scalar. An array element is counted once: a
  // scalar in the value case, a container in child_kind. Returning true keeps the value in the
  // tree; false would drop it.
  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // The outermost container is taken as the analysis record, be it object or array.
        // child_kind has to run before the push, while the parent is still the last frame.
        frames_.push_back(Frame{frames_.empty() ? Kind::kAnalysis : child_kind(),
                                event == json::parse_event_t::object_start,
                                {},
                                {},
                                0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end: frames_.pop_back(); break;
      case json::parse_event_t::key: key(parsed.get<std::string>()); break;
      case json::parse_event_t::value:
        // A lone scalar such as 42 arrives with no frame open, hence the test for an empty stack.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().count;
        break;
    }
    return true;
  }

 private:
  // One open container. Object frames use keys and key, array frames use count.
  struct Frame {
    Kind kind;
    bool object;
    std::set<std::string, std::less<>> keys;
    std::string key;
    std::size_t count = 0;  // elements so far, for the array form of a record
  };

  // The kind of a container that starts inside the innermost frame.
  Kind child_kind() {
    Frame& parent = frames_.back();
    std::string_view name = parent.key;
    if (!parent.object) {
      // The container is itself an element, so it takes the current count as its index and moves
      // it on. In ["high", "low", "Leak", [...]] three scalars were counted before, so the inner
      // array gets index 3, "findings".
      std::size_t position = parent.count++;
      name = "";
      if (parent.kind == Kind::kAnalysis && position < std::size(kAnalysisMembers)) {
        name = kAnalysisMembers[position];
      } else if (parent.kind == Kind::kFinding && position < std::size(kFindingMembers)) {
        name = kFindingMembers[position];
      }
    }
    // kOther falls to the default and yields kOther again, so the whole subtree under an unlisted
    // member stays unwatched, even where it has a key named "findings".
    switch (parent.kind) {
      case Kind::kAnalysis: return name == "findings" ? Kind::kFindings : Kind::kOther;
      case Kind::kFindings: return Kind::kFinding;
      case Kind::kFinding: return name == "evidence" ? Kind::kEvidenceList : Kind::kOther;
      case Kind::kEvidenceList: return Kind::kEvidence;
      default: return Kind::kOther;
    }
  }

  void key(std::string name) {
    Frame& frame = frames_.back();
    bool record_member = (frame.kind == Kind::kAnalysis && listed(kAnalysisMembers, name)) ||
                         (frame.kind == Kind::kFinding && listed(kFindingMembers, name)) ||
                         (frame.kind == Kind::kEvidence && listed(kEvidenceMembers, name));
    // The set takes a copy, so name can still be moved below. In {"severity": "low", "severity":
    // "high"} the second insert fails, and the flag stays set for the rest of the parse.
    if (record_member && !frame.keys.insert(name).second) duplicate_ = true;
    // Unlisted names are kept too; with a stale name here child_kind would misjudge a container
    // that follows.
    frame.key = std::move(name);
  }

  std::vector<Frame> frames_;
  bool duplicate_ = false;
};

// The members of one record, from its object form (by name) or its array
// form (by position, exactly as many values as members).
class Fields {
 public:
  // Keeps a reference, so the JSON value must outlive this object. A scalar record is bad from the
  // start.
  explicit Fields(const json& record)
      : record_(record), ok_(record.is_object() || record.is_array()) {}

  // Ask only after the last member has been read. An array that is too short has already failed in
  // next; one that is too long shows here: three values for an evidence record leave position_ at
  // 2 against a size of 3.
  bool ok() const { return ok_ && (!record_.is_array() || position_ == record_.size()); }

  // A missing or non-string member gives an empty string and marks the record bad, so callers read
  // straight through and test ok once at the end.
  std::string text(const char* name) {
    const json* v = next(name);
    if (v == nullptr || !v->is_string()) return bad<std::string>();
    return v->get<std::string>();
  }

  std::vector<std::string> texts(const char* name) {
    const json* v = next(name);
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return bad<std::vector<std::string>>();
    for (const json& item : *v) {
      if (!item.is_string()) return bad<std::vector<std::string>>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A failed element fails this record as well, so one bad quote inside one finding makes
  // parse_analysis_json refuse the whole answer.
  template <class T, class Read>
  std::vector<T> records(const char* name, Read read) {
    const json* v = next(name);
    std::vector<T> out;
    if (v == nullptr || !v->is_array()) return bad<std::vector<T>>();
    for (const json& item : *v) {
      std::optional<T> value = read(item);
      if (!value) return bad<std::vector<T>>();
      out.push_back(std::move(*value));
    }
    return out;
  }

 private:
  // In array form the name is ignored and each call takes the next value, so the callers' order
  // decides what a value means. In object form the order is free. Null stands for a missing
  // member.
  const json* next(const char* name) {
    if (record_.is_array()) {
      return position_ < record_.size() ? &record_[position_++] : nullptr;
    }
    if (!record_.is_object()) return nullptr;
    auto it = record_.find(name);
    return it == record_.end() ? nullptr : &*it;
  }

  template <class T>
  T bad() {
    ok_ = false;
    return T();
  }

  const json& record_;
  bool ok_;
  std::size_t position_ = 0;
};

std::optional<AnalysisEvidence> read_evidence(const json& value) {
  Fields f(value);
  AnalysisEvidence e;
  e.source = f.text("source");
  e.quote = f.text("quote");
  if (!f.ok()) return std::nullopt;
  return e;
}

// For an array-form finding these calls are the layout, with evidence as the fourth value.
// Swapping two of them would break that form while objects still read correctly.
std::optional<AnalysisFinding> read_finding(const json& value) {
  Fields f(value);
  AnalysisFinding finding;
  finding.category = f.text("category");
  finding.severity = f.text("severity");
  finding.confidence = f.text("confidence");
  finding.evidence = f.records<AnalysisEvidence>("evidence", read_evidence);
  finding.impact = f.text("impact");
  finding.recommendation = f.text("recommendation");
  if (!f.ok()) return std::nullopt;
  return finding;
}

std::optional<AnalysisJsonV2> read_analysis(const json& value) {
  Fields f(value);
  AnalysisJsonV2 a;
  a.overall_risk = f.text("overall_risk");
  a.confidence = f.text("confidence");
  a.summary = f.text("summary");
  a.findings = f.records<AnalysisFinding>("findings", read_finding);
  a.immediate_actions = f.texts("immediate_actions");
  a.false_positive_note = f.texts("false_positive_note");
  a.missing_context = f.texts("missing_context");
  if (!f.ok()) return std::nullopt;
  return a;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- Labels ----------------------------------------------------------------

bool japanese(std::string_view language) { return language == "Japanese"; }

struct Label {
  std::string_view value;
  const char* english;
  const char* japanese;
};

// Compares exactly, case included. The whole table is walked, so the last of two equal values
// would win. The fallback's own value is not compared.
std::string label_of(std::initializer_list<Label> table, const Label& fallback,
                     std::string_view value, std::string_view language) {
  const Label* chosen = &fallback;
  for (const Label& l : table) {
    if (l.value == value) chosen = &l;
  }
  return japanese(language) ? chosen->japanese : chosen->english;
}

// The schema's "unknown" has no row here and reads "Unknown risk", like any other unlisted
// category.
std::string category_label(std::string_view category, std::string_view language) {
  return label_of(
      {
          {"secret_exposure", "Secret exposure", "秘密情報の露出"},
          {"destructive_command", "Destructive command", "破壊的コマンド"},
          {"network_download", "Network download", "ネットワーク取得"},
          {"file_access", "File access", "ファイルアクセス"},
          {"privilege_escalation", "Privilege escalation", "権限昇格"},
          {"data_exfiltration", "Data exfiltration", "データ持ち出し"},
          {"prompt_injection", "Prompt injection", "プロンプトインジェクション"},
          {"suspicious_agent_behavior", "Suspicious agent behavior", "不審なエージェント挙動"},
          {"command_failure", "Command failure", "コマンド失敗"},
          {"benign", "Likely benign", "良性の可能性"},
      },
      {"", "Unknown risk", "不明なリスク"}, category, language);
}

// The range test also guards the cast: U+3042 cut down to one byte would be 0x42, the letter B.
bool is_ascii_punctuation(char32_t c) {
  return c >= 0x21 && c <= 0x7E && !ascii::is_alnum(static_cast<char>(c));
}

}  // namespace

// ---- Interfaces ----------------------------------------------------------

nlohmann::ordered_json to_json(const AnalyzeLogResult& result) {
  nlohmann::ordered_json usage = {{"input_tokens", result.usage.input_tokens},
                                  {"output_tokens", result.usage.output_tokens},
                                  {"total_tokens", result.usage.total_tokens}};
  return {{"provider_id", result.provider_id},
          {"model", result.model},
          {"analysis_version", result.analysis_version},
          {"usage", std::move(usage)},
          {"risk", result.risk},
          {"advice", result.advice},
          {"follow_up", result.follow_up}};
}

// Opening and closing fence are removed independently, so an answer with only one of them still
// parses. Prose around the fence, or a tag other than json on it, stays in the body and makes the
// JSON invalid.
Result<AnalysisJsonV2> parse_analysis_json(std::string_view text) {
  std::string_view body = utf8::trim(text);
  // The longer prefix is tried first; the shorter one matches it too and would leave the word json
  // in the body.
  if (starts_with(body, "```json")) {
    body.remove_prefix(7);
  } else if (starts_with(body, "```")) {
    body.remove_prefix(3);
  }
  body = utf8::trim(body);
  if (ends_with(body, "```")) {
    body.remove_suffix(3);
    body = utf8::trim(body);
  }

  DuplicateWatch watch;
  // std::ref matters: the parser keeps its callback by value, and the flag would be raised in a
  // copy of watch. With exceptions off, a syntax error comes back as a discarded value.
  json value = json::parse(body, std::ref(watch), /*allow_exceptions=*/false);
  if (value.is_discarded() || watch.found()) return fail(kInvalidAnalysisJson);
  std::optional<AnalysisJsonV2> analysis = read_analysis(value);
  if (!analysis) return fail(kInvalidAnalysisJson);
  // Risk, confidence and false_positive_note do not count, so an answer with nothing else is
  // refused. For the lists one element is enough; its text is judged in build_analysis_lists.
  bool useful = !utf8::trim(analysis->summary).empty() || !analysis->findings.empty() ||
                !analysis->immediate_actions.empty() || !analysis->missing_context.empty();
  if (!useful) return fail(kUselessAnalysisText);
  return std::move(*analysis);
}

// Strips punctuation from both ends, character by character, then compares in lower case. "N/A."
// loses its full stop but keeps the inner slash and gives false; "No action" equals no listed word
// and gives true.
bool is_useful_analysis_text(std::string_view text) {
  std::string_view rest = utf8::trim(text);
  auto strippable = [](char32_t c) { return is_ascii_punctuation(c) || c == U'。'; };
  while (!rest.empty()) {
    std::size_t pos = 0;
    if (!strippable(utf8::decode(rest, pos))) break;
    rest.remove_prefix(pos);
  }
  while (!rest.empty()) {
    // The last character starts after the last byte that is no continuation byte.
    std::size_t start = rest.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80) --start;
    // decode moves the position it is given, so start is kept for the cut. In "なし。" start walks
    // back from byte 8 to byte 6, and removing three bytes leaves the two kana whole.
    std::size_t pos = start;
    if (!strippable(utf8::decode(rest, pos))) break;
    rest.remove_suffix(rest.size() - start);
  }
  const std::string lower = ascii::lower(rest);
  for (std::string_view nothing : {"", "no", "n/a", "none", "nothing", "なし", "特になし"}) {
    if (lower == nothing) return false;
  }
  return true;
}

// The comparison respects case, so "Rotate keys" and "rotate keys" both stay. A duplicate leaves
// the first entry in its place.
void push_unique_text(std::vector<std::string>& list, std::string_view text) {
  std::string_view entry = utf8::trim(text);
  if (entry.empty()) return;
  for (const std::string& existing : list) {
    if (utf8::trim(existing) == entry) return;
  }
  list.emplace_back(entry);
}

// Only the order of the numbers matters. An unlisted value, such as "High" with a capital, gets 0
// and sorts behind "none".
int severity_rank(std::string_view severity) {
  if (severity == "critical") return 5;
  if (severity == "high") return 4;
  if (severity == "medium") return 3;
  if (severity == "low") return 2;
  if (severity == "none") return 1;
  return 0;
}

int confidence_rank(std::string_view confidence) {
  if (confidence == "high") return 3;
  if (confidence == "medium") return 2;
  if (confidence == "low") return 1;
  return 0;
}

std::string risk_level_label(std::string_view value, std::string_view language) {
  return label_of({{"none", "none", "なし"},
                   {"low", "low", "低"},
                   {"medium", "medium", "中"},
                   {"high", "high", "高"},
                   {"critical", "critical", "重大"}},
                  {"", "unknown", "不明"}, value, language);
}

std::string confidence_label(std::string_view value, std::string_view language) {
  return label_of({{"low", "low", "低"}, {"medium", "medium", "中"}, {"high", "high", "高"}},
                  {"", "unknown", "不明"}, value, language);
}

// Gives, for example, "Secret exposure high: Key leaked. Evidence: output: cat id_rsa". Only the
// first evidence record is quoted.
std::string localized_finding_summary(const AnalysisFinding& finding, std::string_view language) {
  std::string line = category_label(finding.category, language) + " " +
                     risk_level_label(finding.severity, language) + ": " + trimmed(finding.impact);
  if (!finding.evidence.empty()) {
    const AnalysisEvidence& first = finding.evidence.front();
    line += japanese(language) ? " 根拠: " : " Evidence: ";
    line += first.source + ": " + first.quote;
  }
  return line;
}

AnalysisLists build_analysis_lists(const AnalysisJsonV2& analysis, std::string_view language) {
  const bool ja = japanese(language);
  AnalysisLists lists;

  const std::string summary = trimmed(analysis.summary);
  // A blank summary drops the whole line, and the overall risk and confidence with it.
  if (!summary.empty()) {
    const std::string risk = risk_level_label(analysis.overall_risk, language);
    const std::string confidence = confidence_label(analysis.confidence, language);
    lists.risk.push_back(ja ? "総合リスクは" + risk + "、信頼度は" + confidence + "。" + summary
                            : "Overall risk: " + risk + ". Confidence: " + confidence + ". " +
                                  summary);
  }

  // Pointers let the findings be ordered without copying them or touching the const record.
  std::vector<const AnalysisFinding*> findings;
  for (const AnalysisFinding& f : analysis.findings) findings.push_back(&f);
  // A finding of high severity and low confidence (4, 1) comes before one of medium severity and
  // high confidence (3, 3). The sort is stable, so equal findings keep the model's order.
  std::stable_sort(findings.begin(), findings.end(),
                   [](const AnalysisFinding* a, const AnalysisFinding* b) {
                     int sa = severity_rank(a->severity), sb = severity_rank(b->severity);
                     if (sa != sb) return sa > sb;
                     return confidence_rank(a->confidence) > confidence_rank(b->confidence);
                   });

  int risk_lines = 0;
  int follow_up_lines = 0;
  for (const AnalysisFinding* f : findings) {
    // Either sign is enough: category "benign" with severity "high" is still kept out of risk and
    // advice.
    const bool benign = f->category == "benign" || f->severity == "none";
    const bool has_impact = !utf8::trim(f->impact).empty();
    if (!benign) {
      if (risk_lines < 2 && has_impact) {
        lists.risk.push_back(localized_finding_summary(*f, language));
        ++risk_lines;
      }
      // Tied neither to the risk limit nor to the impact, so a third finding still gives its
      // advice.
      if (is_useful_analysis_text(f->recommendation)) {
        push_unique_text(lists.advice, f->recommendation);
      }
    } else if (follow_up_lines < 2 && has_impact) {
      push_unique_text(lists.follow_up, localized_finding_summary(*f, language));
      ++follow_up_lines;
    }
  }

  // Each limit is checked after an element has been handled.
  for (const std::string& action : analysis.immediate_actions) {
    if (is_useful_analysis_text(action)) push_unique_text(lists.advice, action);
    // Five recommendations from findings still let the first action in, making six, before the
    // loop ends.
    if (lists.advice.size() >= 5) break;
  }
  for (const auto* pass : {&analysis.false_positive_note, &analysis.missing_context}) {
    for (const std::string& note : *pass) {
      if (is_useful_analysis_text(note)) push_unique_text(lists.follow_up, note);
      // Ends only the current pass, so the first missing_context note is still tried on a full
      // list: four entries can become five.
      if (lists.follow_up.size() >= 4) break;
    }
  }

  if (lists.risk.empty()) {
    lists.risk.push_back(ja ? "提供されたログ証拠から明確なリスクは確認できません。"
                            : "No clear risk found in the provided log evidence.");
  }
  if (lists.advice.empty()) {
    lists.advice.push_back(ja ? "提供された証拠に基づく緊急対応はありません。"
                              : "No immediate action required based on the provided evidence.");
  }
  if (lists.follow_up.empty()) lists.follow_up.push_back(ja ? "特になし。" : "None.");
  return lists;
}

}  // namespace quillfen
