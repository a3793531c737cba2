// Reading the model's answer (fences, strict members, usefulness) and the
// risk, advice and follow-up lists built from it in both languages.
#include "analysis/analysis_answer.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

using nlohmann::json;

json finding(const char* category, const char* severity, const char* confidence, const char* impact,
             const char* recommendation, json evidence = json::array()) {
  return {{"category", category},     {"severity", severity},
          {"confidence", confidence}, {"evidence", std::move(evidence)},
          {"impact", impact},         {"recommendation", recommendation}};
}

json answer(json findings = json::array(), const char* summary = "Reads a key.") {
  return {{"overall_risk", "high"},
          {"confidence", "medium"},
          {"summary", summary},
          {"findings", std::move(findings)},
          {"immediate_actions", json::array()},
          {"false_positive_note", json::array()},
          {"missing_context", json::array()}};
}

AnalysisJsonV2 parsed(const json& value) {
  auto result = parse_analysis_json(value.dump());
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? result.value() : AnalysisJsonV2{};
}

TEST(ParseAnalysisJson, FencesAndStrictMembers) {
  const std::string object = answer().dump();
  struct Case {
    std::string text;
    const char* error;  // nullptr: parses
  };
  json no_missing_context = answer();
  no_missing_context.erase("missing_context");
  json finding_without_evidence = answer(json::array({finding("benign", "low", "low", "i", "r")}));
  finding_without_evidence["findings"][0].erase("evidence");
  json wrong_type = answer();
  wrong_type["summary"] = 5;
  json extra_member = answer();
  extra_member["extra"] = {{"anything", 1}};
  json not_useful = answer(json::array(), "  ");
  not_useful["false_positive_note"] = {"benign"};
  json useful_by_context = answer(json::array(), "");
  useful_by_context["missing_context"] = {"which file"};
  const json array_form = json::array(
      {"low", "low", "s",
       json::array({json::array(
           {"benign", "none", "low", json::array({json::array({"note", "q"})}), "i", "r"})}),
       json::array(), json::array(), json::array()});

  const std::vector<Case> cases = {
      {object, nullptr},
      {"```json\n" + object + "\n```", nullptr},
      {"```json" + object + "```", nullptr},
      {"\n ```\n" + object + "\n```  ", nullptr},
      {"```JSON\n" + object + "\n```", kInvalidAnalysisJson},
      {"Here it is: " + object, kInvalidAnalysisJson},
      {object + " trailing", kInvalidAnalysisJson},
      {"", kInvalidAnalysisJson},
      {no_missing_context.dump(), kInvalidAnalysisJson},
      {finding_without_evidence.dump(), kInvalidAnalysisJson},
      {wrong_type.dump(), kInvalidAnalysisJson},
      {extra_member.dump(), nullptr},
      {array_form.dump(), nullptr},
      {json::array({"low", "low", "s"}).dump(), kInvalidAnalysisJson},
      {R"({"overall_risk":"low","overall_risk":"high","confidence":"low","summary":"s",)"
       R"("findings":[],"immediate_actions":[],"false_positive_note":[],"missing_context":[]})",
       kInvalidAnalysisJson},
      {R"({"overall_risk":"low","confidence":"low","summary":"s","findings":[{"category":"a",)"
       R"("severity":"b","confidence":"c","evidence":[{"source":"x","quote":"q","quote":"r"}],)"
       R"("impact":"i","recommendation":"r"}],"immediate_actions":[],"false_positive_note":[],)"
       R"("missing_context":[]})",
       kInvalidAnalysisJson},
      {R"({"extra":{"k":1,"k":2},"overall_risk":"low","confidence":"low","summary":"s",)"
       R"("findings":[],"immediate_actions":[],"false_positive_note":[],"missing_context":[]})",
       nullptr},
      {not_useful.dump(), kUselessAnalysisText},
      {useful_by_context.dump(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_analysis_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }
  auto from_array = parse_analysis_json(array_form.dump());
  ASSERT_TRUE(from_array.ok());
  ASSERT_EQ(from_array.value().findings.size(), 1u);
  EXPECT_EQ(from_array.value().findings[0].evidence[0].quote, "q");
}

TEST(UsefulText, NothingWordsAndPunctuation) {
  for (const char* text : {"", "   ", "N/A.", "none", "None!", "NOTHING", "no", "なし。",
                           "特になし", "...", "  (n/a)  "}) {
    EXPECT_FALSE(is_useful_analysis_text(text)) << text;
  }
  for (const char* text : {"no action needed", "Rotate the key.", "n/a x", "- no -x"}) {
    EXPECT_TRUE(is_useful_analysis_text(text)) << text;
  }
}

TEST(PushUniqueText, TrimsAndSkipsRepeats) {
  std::vector<std::string> list = {" rotate "};
  push_unique_text(list, "rotate");
  push_unique_text(list, "  ");
  push_unique_text(list, "\tcheck logs\n");
  EXPECT_EQ(list, (std::vector<std::string>{" rotate ", "check logs"}));
}

TEST(Labels, BothLanguagesAndFallbacks) {
  EXPECT_EQ(risk_level_label("critical", "English"), "critical");
  EXPECT_EQ(risk_level_label("critical", "Japanese"), "重大");
  EXPECT_EQ(risk_level_label("severe", "English"), "unknown");
  EXPECT_EQ(risk_level_label("High", "Japanese"), "不明");
  EXPECT_EQ(confidence_label("none", "English"), "unknown");
  EXPECT_EQ(confidence_label("medium", "Japanese"), "中");
  EXPECT_EQ(severity_rank("None"), 0);
  EXPECT_EQ(severity_rank("critical"), 5);
  EXPECT_EQ(confidence_rank("high"), 3);

  AnalysisFinding f{"secret_exposure",         "high",          "high",
                    {{"output", " KEY=*** "}}, "  Key leaked ", "x"};
  EXPECT_EQ(localized_finding_summary(f, "English"),
            "Secret exposure high: Key leaked Evidence: output:  KEY=*** ");
  EXPECT_EQ(localized_finding_summary(f, "Japanese"),
            "秘密情報の露出 高: Key leaked 根拠: output:  KEY=*** ");
  f.category = "whatever";
  f.evidence.clear();
  EXPECT_EQ(localized_finding_summary(f, "English"), "Unknown risk high: Key leaked");
}

TEST(AnalysisLists, FindingsSortedAndCapped) {
  AnalysisJsonV2 a = parsed(answer(json::array({
      finding("file_access", "low", "high", "Reads a file", "Check the file"),
      finding("secret_exposure", "critical", "low", "Key shown", "Rotate the key",
              json::array({{{"source", "output"}, {"quote", "KEY=***"}}})),
      finding("network_download", "high", "high", "Downloads", "Verify the source"),
  })));
  AnalysisLists lists = build_analysis_lists(a, "English");
  EXPECT_EQ(lists.risk, (std::vector<std::string>{
                            "Overall risk: high. Confidence: medium. Reads a key.",
                            "Secret exposure critical: Key shown Evidence: output: KEY=***",
                            "Network download high: Downloads"}));
  EXPECT_EQ(lists.advice,
            (std::vector<std::string>{"Rotate the key", "Verify the source", "Check the file"}));
  EXPECT_EQ(lists.follow_up, std::vector<std::string>{"None."});

  // Equal ranks keep the model's order; "None" with a capital is no benign
  // severity, "none" is benign whatever the category.
  a = parsed(
      answer(json::array({
                 finding("file_access", "medium", "low", "First", "n/a."),
                 finding("file_access", "medium", "low", "Second", "なし。"),
                 finding("prompt_injection", "None", "high", "Capital none", "no action needed"),
                 finding("secret_exposure", "none", "high", "Harmless", "ignored recommendation"),
             }),
             ""));
  lists = build_analysis_lists(a, "English");
  EXPECT_EQ(lists.risk,
            (std::vector<std::string>{"File access medium: First", "File access medium: Second"}));
  EXPECT_EQ(lists.advice, std::vector<std::string>{"no action needed"});
  EXPECT_EQ(lists.follow_up, std::vector<std::string>{"Secret exposure none: Harmless"});
}

TEST(AnalysisLists, ActionAndNoteLimits) {
  json value = answer();
  value["immediate_actions"] = {"a1", "a2", "a3", "a4", "a5", "a6", "a7"};
  value["false_positive_note"] = {"f1", "none", "f2", "f2", "f3", "f4", "f5"};
  value["missing_context"] = {"m1", "m2"};
  AnalysisLists lists = build_analysis_lists(parsed(value), "English");
  EXPECT_EQ(lists.advice, (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
  // The limit is checked after an element: a full list still takes the
  // first useful, new element of the next pass.
  EXPECT_EQ(lists.follow_up, (std::vector<std::string>{"f1", "f2", "f3", "f4", "m1"}));

  // Recommendations are not limited; one immediate action may still follow.
  json many = answer(json::array(
      {finding("unknown", "high", "high", "i", "r1"), finding("unknown", "high", "high", "i", "r2"),
       finding("unknown", "high", "high", "i", "r3"), finding("unknown", "high", "high", "i", "r4"),
       finding("unknown", "high", "high", "i", "r5"),
       finding("unknown", "high", "high", "i", "r6")}));
  many["immediate_actions"] = {"a1", "a2"};
  lists = build_analysis_lists(parsed(many), "English");
  EXPECT_EQ(lists.advice.size(), 7u);
  EXPECT_EQ(lists.advice.back(), "a1");
  EXPECT_EQ(lists.risk.size(), 3u);  // summary line and two finding lines
}

TEST(AnalysisLists, FallbacksAndJapaneseSummary) {
  json value = answer(json::array(), "");
  value["missing_context"] = {"none"};
  AnalysisLists lists = build_analysis_lists(parsed(value), "Japanese");
  EXPECT_EQ(lists.risk,
            std::vector<std::string>{"提供されたログ証拠から明確なリスクは確認できません。"});
  EXPECT_EQ(lists.advice, std::vector<std::string>{"提供された証拠に基づく緊急対応はありません。"});
  EXPECT_EQ(lists.follow_up, std::vector<std::string>{"特になし。"});

  value = answer(json::array(), " 鍵を読んだ ");
  value["overall_risk"] = "severe";
  value["confidence"] = "none";
  lists = build_analysis_lists(parsed(value), "Japanese");
  EXPECT_EQ(lists.risk.front(), "総合リスクは不明、信頼度は不明。鍵を読んだ");
  lists = build_analysis_lists(parsed(value), "English");
  EXPECT_EQ(lists.risk.front(), "Overall risk: unknown. Confidence: unknown. 鍵を読んだ");
  EXPECT_EQ(lists.advice, std::vector<std::string>{
                              "No immediate action required based on the provided evidence."});
}

TEST(AnalyzeLogResultJson, MembersInDeclaredOrder) {
  AnalyzeLogResult r{"openai", "gpt-5.1", "byok-analysis-v1", {1, 2, 3}, {"r"}, {"a"}, {"f"}};
  EXPECT_EQ(to_json(r).dump(),
            R"({"provider_id":"openai","model":"gpt-5.1","analysis_version":"byok-analysis-v1",)"
            R"("usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3},"risk":["r"],)"
            R"("advice":["a"],"follow_up":["f"]})");
}

}  // namespace
}  // namespace quillfen
