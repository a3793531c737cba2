// The analysis command from saved settings to answer, and the usage row it
// leaves in logs.db (or, for a failed recording, on standard error).
#include "analysis/analyze_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "analysis/fakes.h"
#include "analysis/home_fixture.h"
#include "settings/settings.h"

namespace quillfen {
namespace {

using nlohmann::json;

const std::string kAnswerText = json{
    {"overall_risk", "low"},
    {"confidence", "high"},
    {"summary", "Lists files."},
    {"findings", json::array()},
    {"immediate_actions", json::array()},
    {"false_positive_note", json::array()},
    {"missing_context",
     json::array()}}.dump();

std::string openai_answer(json usage) {
  return json{{"output_text", kAnswerText}, {"usage", std::move(usage)}}.dump();
}

class AnalyzeCommandTest : public testing::HomeFixture {
 protected:
  void SetUp() override {
    store_->secrets["Quillfen BYOK openai"] = "sk-open";
    store_->secrets["Quillfen BYOK anthropic"] = "sk-ant";
    request_.provider_id = "openai";
    request_.log.command = "ls";
  }

  Result<AnalyzeLogResult> run() {
    return analyze_log(request_, testing::fake_services(store_, server_));
  }

  void save_model(const std::string& provider, const std::string& model) {
    AppSettings settings = load_settings();
    (provider == "openai" ? settings.byok.openai : settings.byok.anthropic).model = model;
    ASSERT_TRUE(save_settings(settings).ok());
  }

  testing::FakeHttpServer server_;
  std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
  AnalyzeLogRequest request_;
};

TEST_F(AnalyzeCommandTest, RecordsTheUsageOfASuccessfulReview) {
  save_model("openai", "openai/gpt-5.4-mini");
  server_.answer(
      200, openai_answer(
               {{"input_tokens", 1000000}, {"output_tokens", 1000000}, {"total_tokens", 2000000}}));
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().model, "gpt-5.4-mini");
  EXPECT_EQ(
      rows("SELECT provider_id, model, input_tokens, output_tokens, total_tokens, "
           "input_cost_per_1m, output_cost_per_1m, estimated_cost, length(created_at) "
           "FROM analysis_usage"),
      (std::vector<std::vector<std::string>>{{"openai", "openai/gpt-5.4-mini", "1000000", "1000000",
                                              "2000000", "0.75", "4.5", "5.25", "24"}}));

  // The model is the saved one whatever the request; Anthropic's total is
  // the sum of its counts.
  save_model("anthropic", "anthropic/claude-haiku-4-5");
  request_.provider_id = "Anthropic";
  server_.answer(200, json{{"content", json::array({{{"text", kAnswerText}}})},
                           {"usage", {{"input_tokens", 1234}, {"output_tokens", 567}}}}
                          .dump());
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(rows("SELECT model, total_tokens, abs(estimated_cost - 0.004069) < 1e-15 "
                 "FROM analysis_usage WHERE provider_id = 'anthropic'"),
            (std::vector<std::vector<std::string>>{{"anthropic/claude-haiku-4-5", "1801", "1"}}));
}

TEST_F(AnalyzeCommandTest, NoRowWithoutPriceOrTokensOrSuccess) {
  // An answer without usage data, and one whose total alone is 0.
  server_.answer(200, json{{"output_text", kAnswerText}}.dump());
  ASSERT_TRUE(run().ok());
  server_.answer(200,
                 openai_answer({{"input_tokens", 5}, {"output_tokens", 6}, {"total_tokens", 0}}));
  ASSERT_TRUE(run().ok());
  // A failed review records nothing.
  server_.answer(500, R"({"error":{"message":"overloaded"}})");
  EXPECT_EQ(run().error(), "Provider API error: overloaded");
  EXPECT_TRUE(rows("SELECT * FROM analysis_usage").empty());

  // A model without a price is not recorded.
  AnalyzeLogResult unpriced{"openai", "gpt-4", kAnalysisVersion, {1, 1, 2}, {}, {}, {}};
  record_analysis_usage(unpriced, testing::fake_services(store_, server_));
  EXPECT_TRUE(rows("SELECT * FROM analysis_usage").empty());

  // The id as sent to the provider is priced and stored with its prefix.
  AnalyzeLogResult bare{"openai", "gpt-5.1", kAnalysisVersion, {1000, 0, 1000}, {}, {}, {}};
  record_analysis_usage(bare, testing::fake_services(store_, server_));
  EXPECT_EQ(rows("SELECT model, estimated_cost FROM analysis_usage"),
            (std::vector<std::vector<std::string>>{{"openai/gpt-5.1", "0.00125"}}));
}

TEST_F(AnalyzeCommandTest, AFailedRecordingIsReportedAndTheResultStillAnswered) {
  // The data home cannot be made: a file stands where its folder belongs.
  std::filesystem::create_directories(dir_ / "home");
  std::ofstream(dir_ / "home" / ".quillfen") << "not a folder";
  server_.answer(200, openai_answer({{"input_tokens", 3}, {"output_tokens", 4}}));
  ::testing::internal::CaptureStderr();
  auto result = run();
  std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().usage, (TokenUsage{3, 4, 7}));
  EXPECT_EQ(errors.rfind("[analysis_usage] failed to record usage: ", 0), 0u) << errors;
  EXPECT_EQ(errors.back(), '\n');
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

TEST(ModelPricing, ExactIdsOnly) {
  ASSERT_TRUE(model_pricing("google/gemini-3.1-flash-lite-preview").has_value());
  EXPECT_EQ(model_pricing("google/gemini-3.1-flash-lite-preview")->output, 1.5);
  EXPECT_EQ(model_pricing("anthropic/claude-sonnet-4-6")->input, 3);
  EXPECT_FALSE(model_pricing("OpenAI/gpt-5.1").has_value());
  EXPECT_FALSE(model_pricing("gpt-5.1").has_value());
}

}  // namespace
}  // namespace quillfen
