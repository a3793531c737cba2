// The provider clients against a local fake provider: the request each
// provider gets, the answer text and usage taken from its answer, and the
// error of every way a call can fail.
#include "analysis/providers.h"

#include <gtest/gtest.h>

#include "analysis/fakes.h"

namespace quillfen {
namespace {

using nlohmann::json;

// The smallest analysis the parser accepts, with every list empty. The tests send it as dump()
// text because providers deliver the analysis as a string inside their own JSON.
const json kAnswer = {{"overall_risk", "low"},
                      {"confidence", "high"},
                      {"summary", "Lists files."},
                      {"findings", json::array()},
                      {"immediate_actions", json::array()},
                      {"false_positive_note", json::array()},
                      {"missing_context", json::array()}};

using testing::RecordedRequest;

// Settings are handed to the client as a struct, so no home folder is needed here; only the store
// and the server stand between the tests and the code under test.
class ProvidersTest : public ::testing::Test {
 protected:
  // Each provider gets a different key, so the header of a recorded request shows which entry was
  // read. The models carry their prefix, as in saved settings, and the client has to strip it.
  void SetUp() override {
    store_ = std::make_shared<testing::FakeSecretStore>();
    store_->secrets["Quillfen BYOK openai"] = "sk-open";
    store_->secrets["Quillfen BYOK anthropic"] = "sk-ant";
    store_->secrets["Quillfen BYOK gemini"] = "g-key";
    settings_.byok.openai.model = "openai/gpt-5.4-mini";
    settings_.byok.anthropic.model = "anthropic/claude-haiku-4-5";
    settings_.byok.gemini.model = "google/gemini-3-flash-preview";
    request_.provider_id = "openai";
    request_.log.id = 3;
    request_.log.command = "ls -la";
    request_.log.risk_level = "safe";
    request_.log.action_type = "shell_execute";
  }

  // Builds new services for each call over the same store and server, so changes to either take
  // effect at the next call. The provider stays set in request_ afterwards.
  Result<AnalyzeLogResult> call(const std::string& provider) {
    request_.provider_id = provider;
    return call_analysis_provider(settings_, request_, testing::fake_services(store_, server_));
  }

  // ASSERT macros cannot be used in a function that returns a value, so an empty list is reported
  // with EXPECT and an empty record is returned, against which the caller's checks then fail
  // instead of back() being called on nothing.
  RecordedRequest last() {
    auto all = server_.requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? RecordedRequest{} : all.back();
  }

  testing::FakeHttpServer server_;
  std::shared_ptr<testing::FakeSecretStore> store_;
  AppSettings settings_;
  AnalyzeLogRequest request_;
};

TEST_F(ProvidersTest, OpenAiRequestAndResult) {
  // The blanks around the answer must not hinder parsing. The total of 16 differs from 10 + 5 on
  // purpose: it shows that a reported total is taken over and not computed.
  server_.answer(200,
                 json{{"output_text", "  " + kAnswer.dump() + "\n"},
                      {"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"total_tokens", 16}}}}
                     .dump());
  request_.locale = "ja";
  // The provider name is trimmed and put in lower case before it is looked up, and the result
  // carries the cleaned form.
  auto result = call("  OpenAI ");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().provider_id, "openai");
  EXPECT_EQ(result.value().model, "gpt-5.4-mini");
  EXPECT_EQ(result.value().analysis_version, "byok-analysis-v1");
  EXPECT_EQ(result.value().usage, (TokenUsage{10, 5, 16}));
  // Risk and confidence are put into a sentence in the language of the locale, with the summary
  // appended as the provider wrote it.
  EXPECT_EQ(result.value().risk,
            std::vector<std::string>{"総合リスクは低、信頼度は高。Lists files."});
  // An empty list from the provider becomes one placeholder entry, so the section is never blank.
  EXPECT_EQ(result.value().follow_up, std::vector<std::string>{"特になし。"});

  RecordedRequest r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/responses");
  EXPECT_EQ(r.headers["authorization"], "Bearer sk-open");
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // A client that sends Expect may hold the body back until the server answers with an interim
  // response, so the header must be absent.
  EXPECT_EQ(r.headers.count("expect"), 0u);
  json body = json::parse(r.body);
  EXPECT_EQ(r.body, body.dump());  // compact, members in name order
  EXPECT_EQ(body["model"], "gpt-5.4-mini");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["max_output_tokens"], 1200);
  EXPECT_EQ(body["temperature"], 0.1);
  // The locale "ja" reaches the provider as the language name "Japanese", in both the instructions
  // and the payload. Without a locale the name is "English", as the next test shows.
  EXPECT_EQ(body["instructions"], analysis_instructions("Japanese"));
  EXPECT_EQ(body["input"], build_analysis_payload(request_.log, "Japanese"));
  EXPECT_EQ(body["text"]["format"], (json{{"type", "json_schema"},
                                          {"name", "quillfen_analysis"},
                                          {"strict", true},
                                          {"schema", analysis_json_schema()}}));
  // With the seven members checked above, the count makes an unexpected extra one fail the test.
  EXPECT_EQ(body.size(), 7u);

  // Without output_text, the texts of the output messages, joined by a line
  // feed, are the answer.
  const std::string text = kAnswer.dump();
  // The cut falls right after a comma between two members. The line feed put in when the parts are
  // joined is then mere white space; inside a string it would make the JSON invalid.
  const std::size_t cut = text.find(",\"immediate_actions\"") + 1;
  auto message = [](std::string part) {
    return json{{"type", "message"},
                {"content", json::array({{{"type", "output_text"}, {"text", part}}})}};
  };
  // An item without content lies between the two messages and has to be skipped without breaking
  // the join.
  server_.answer(200, json{{"output", json::array({message(text.substr(0, cut)),
                                                   {{"type", "reasoning"}},
                                                   message(text.substr(cut))})}}
                          .dump());
  auto joined = call("openai");
  ASSERT_TRUE(joined.ok()) << joined.error();
  // An answer without usage counts as zero tokens and is no error.
  EXPECT_EQ(joined.value().usage, TokenUsage{});
}

TEST_F(ProvidersTest, AnthropicAndGeminiRequests) {
  // The total of 99 is a decoy: for this provider a reported total is ignored and 7 + 3 = 10 is
  // expected.
  server_.answer(200,
                 json{{"content", json::array({{{"type", "text"}, {"text", kAnswer.dump()}}})},
                      {"usage", {{"input_tokens", 7}, {"output_tokens", 3}, {"total_tokens", 99}}}}
                     .dump());
  auto anthropic = call("anthropic");
  ASSERT_TRUE(anthropic.ok()) << anthropic.error();
  EXPECT_EQ(anthropic.value().model, "claude-haiku-4-5");
  EXPECT_EQ(anthropic.value().usage, (TokenUsage{7, 3, 10}));  // total is always the sum
  RecordedRequest r = last();
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.headers["x-api-key"], "sk-ant");
  EXPECT_EQ(r.headers["anthropic-version"], "2023-06-01");
  // The key travels in x-api-key alone and is not sent a second time as a bearer token.
  EXPECT_EQ(r.headers.count("authorization"), 0u);
  json body = json::parse(r.body);
  EXPECT_EQ(body["system"], analysis_instructions("English"));
  EXPECT_EQ(body["messages"],
            (json::array({{{"role", "user"},
                           {"content", build_analysis_payload(request_.log, "English")}}})));
  EXPECT_EQ(body["output_config"],
            (json{{"format", {{"type", "json_schema"}, {"schema", analysis_json_schema()}}}}));
  EXPECT_EQ(body["max_tokens"], 1200);

  // Thought tokens count as output: 2 candidate tokens + 1 thought token = 3, and with the 4
  // prompt tokens the total is 7.
  server_.answer(
      200,
      json{{"candidates",
            json::array({{{"content", {{"parts", json::array({{{"text", kAnswer.dump()}}})}}}}})},
           {"usageMetadata",
            {{"promptTokenCount", 4}, {"candidatesTokenCount", 2}, {"thoughtsTokenCount", 1}}}}
          .dump());
  auto gemini = call("gemini");
  ASSERT_TRUE(gemini.ok()) << gemini.error();
  EXPECT_EQ(gemini.value().usage, (TokenUsage{4, 3, 7}));  // no total: the sum
  r = last();
  // This provider takes the model in the path, so the id must have lost its "google/" prefix,
  // whose slash would otherwise add a segment.
  EXPECT_EQ(r.path, "/v1beta/models/gemini-3-flash-preview:generateContent");
  EXPECT_EQ(r.headers["x-goog-api-key"], "g-key");
  body = json::parse(r.body);
  EXPECT_EQ(body["system_instruction"],
            (json{{"parts", json::array({{{"text", analysis_instructions("English")}}})}}));
  EXPECT_EQ(body["contents"][0]["role"], "user");
  EXPECT_EQ(body["generationConfig"], (json{{"maxOutputTokens", 1200},
                                            {"responseMimeType", "application/json"},
                                            {"responseJsonSchema", analysis_json_schema()},
                                            {"thinkingConfig", {{"thinkingLevel", "medium"}}}}));

  // The server goes on giving the last answer set, so only the request changes. The thinking level
  // is sent for the gemini-3 model above and must be left out for this one.
  settings_.byok.gemini.model = "google/gemini-2.0-other";
  ASSERT_TRUE(call("gemini").ok());
  EXPECT_FALSE(json::parse(last().body)["generationConfig"].contains("thinkingConfig"));
}

TEST_F(ProvidersTest, FailuresAndTheirTexts) {
  const std::string answer = kAnswer.dump();
  struct Case {
    const char* name;
    const char* provider;
    int status;
    std::string body;
    std::string error;
  };
  // Several cases contain a usable analysis that must not be used: the blank output_text hides the
  // good output, and the anthropic text is complete although its stop reason says it was cut. An
  // error text is quoted only when it is the message of an error object; a plain string falls
  // through to the missing-text error. For gemini the error object counts even with status 200, so
  // the status alone does not decide.
  const std::vector<Case> cases = {
      {"blank output_text wins over output", "openai", 200,
       json{{"output_text", "  "},
            {"output", json::array({{{"content", json::array({{{"text", answer}}})}}})}}
           .dump(),
       "OpenAI API response did not include analysis text"},
      {"401 with an error message", "openai", 401,
       R"({"error":{"message":"Incorrect API key provided"}})",
       "Provider API error: Incorrect API key provided"},
      {"401 with a plain error", "openai", 401, R"({"error":"denied"})",
       "Provider API response did not include analysis text"},
      {"502 with an HTML page", "openai", 502, "<html>Bad gateway</html>",
       "error decoding response body: the answer is not JSON (HTTP status 502)"},
      {"gemini 200 with an error object", "gemini", 200, R"({"error":{"message":"quota"}})",
       "Gemini API error: quota"},
      {"gemini without candidates", "gemini", 200, R"({"candidates":[]})",
       "Gemini API response did not include analysis text"},
      {"anthropic cut at max_tokens", "anthropic", 200,
       json{{"stop_reason", "max_tokens"}, {"content", json::array({{{"text", answer}}})}}.dump(),
       "Anthropic API response was truncated before completing analysis JSON"},
      {"answer that is no analysis", "anthropic", 200,
       json{{"content", json::array({{{"text", "I cannot help"}}})}}.dump(),
       "Provider API response did not include valid analysis JSON"},
  };
  for (const Case& c : cases) {
    // Names the case in every failure message, since all of them share the checks below.
    SCOPED_TRACE(c.name);
    server_.answer(c.status, c.body);
    auto result = call(c.provider);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ProvidersTest, NothingIsSentWithoutAProviderOrKey) {
  // The prefix of gemini's model ids is "google", but it is not a provider id.
  auto result = call("google");
  EXPECT_EQ(result.error(), "Unsupported provider");
  EXPECT_TRUE(store_->calls.empty());  // refused before any key is read

  // A key of spaces alone is treated like a missing entry, with the same error.
  store_->secrets["Quillfen BYOK openai"] = "   ";
  EXPECT_EQ(call("openai").error(), "API key is not configured for this provider");
  store_->secrets.erase("Quillfen BYOK openai");
  EXPECT_EQ(call("openai").error(), "API key is not configured for this provider");
  // A store that fails must not look like a missing key, so its own text is passed on.
  store_->fail_with = "locked";
  EXPECT_EQ(call("openai").error(), "Failed to read secure credential: locked");
  store_->fail_with.clear();
  // A key that another program stored with a line break or a NUL inside
  // never becomes a header.
  for (const char* provider : {"openai", "anthropic", "gemini"}) {
    // A line break would end the header and let the rest of the key pass for another one. The
    // string with a NUL is given its length of 4, as the literal alone would end at "sk".
    for (const std::string& key :
         {std::string("sk\r\nX-Injected: 1"), std::string("sk\0x", 4), std::string("sk\nx")}) {
      store_->secrets["Quillfen BYOK " + std::string(provider)] = key;
      EXPECT_EQ(call(provider).error(), "API key must not contain control characters") << provider;
    }
    // Leaves each provider with a key that is accepted again before the next one is tried.
    store_->secrets["Quillfen BYOK " + std::string(provider)] = "sk";
  }
  // The loop left "gemini" in request_, and the direct call below needs openai.
  request_.provider_id = "openai";
  // Checked once for all the calls above: each of them was refused before anything was sent.
  EXPECT_TRUE(server_.requests().empty());

  // A transport failure is the client's text, without the address.
  store_->fail_with.clear();
  store_->secrets["Quillfen BYOK openai"] = "sk";
  // Built by hand because call() makes its own services, which always point at the running server.
  AnalysisServices services = testing::fake_services(store_, server_);
  // Nothing is expected to listen on port 1 of the local machine, so the connection is refused at
  // once.
  services.endpoints.openai = "http://127.0.0.1:1";
  auto refused = call_analysis_provider(settings_, request_, services);
  ASSERT_FALSE(refused.ok());
  // rfind from position 0 finds the text only at the very start, which makes it a prefix test. The
  // rest comes from the HTTP client and may vary.
  EXPECT_EQ(refused.error().rfind("error sending request: ", 0), 0u) << refused.error();
  EXPECT_EQ(refused.error().find("/v1/responses"), std::string::npos);
}

TEST(ProviderAnswers, TextPartsUsageAndModelIds) {
  // Parts whose text is absent or not a string are skipped. Trimming is done after joining: " a "
  // and "b" give " a \nb", of which only the outer space goes, so the one before the line feed
  // remains.
  EXPECT_EQ(collect_text_parts(
                json::array({{{"text", " a "}}, {{"type", "x"}}, {{"text", 5}}, {{"text", "b"}}})),
            "a \nb");
  // Blank text and a value that is no array both give no result rather than an empty string, so a
  // caller can tell that the answer held no text.
  EXPECT_EQ(collect_text_parts(json::array({{{"text", "  "}}})), std::nullopt);
  EXPECT_EQ(collect_text_parts(json{{"text", "a"}}), std::nullopt);

  // A negative total is invalid and replaced by the sum 3 + 4 = 7. Below, a fraction and a number
  // in quotes count as 0, but a reported total of 0 is valid and is kept although the parts add up
  // to 11.
  EXPECT_EQ(openai_usage(
                json::parse(R"({"usage":{"input_tokens":3,"output_tokens":4,"total_tokens":-1}})")),
            (TokenUsage{3, 4, 7}));
  EXPECT_EQ(openai_usage(json::parse(R"({"usage":{"input_tokens":1.5,"output_tokens":"4"}})")),
            (TokenUsage{0, 0, 0}));
  EXPECT_EQ(openai_usage(
                json::parse(R"({"usage":{"input_tokens":5,"output_tokens":6,"total_tokens":0}})")),
            (TokenUsage{5, 6, 0}));
  EXPECT_EQ(anthropic_usage(json::object()), (TokenUsage{}));
  // A reported total is kept here as well: 9, although the two counts add up to 2.
  EXPECT_EQ(
      gemini_usage(json::parse(R"({"usageMetadata":{"promptTokenCount":2,"totalTokenCount":9}})")),
      (TokenUsage{2, 0, 9}));

  // Only the exact prefix of the provider is removed. An id without it passes unchanged, and so
  // does one whose prefix differs in case.
  EXPECT_EQ(unprefixed_model_id("openai", "openai/gpt-5.1"), "gpt-5.1");
  EXPECT_EQ(unprefixed_model_id("gemini", "gemini-3-flash-preview"), "gemini-3-flash-preview");
  EXPECT_EQ(unprefixed_model_id("openai", "OpenAI/gpt-5.1"), "OpenAI/gpt-5.1");
  // The prefix is added only where it is missing, so applying the function twice changes nothing.
  // An unknown provider has no prefix and its model is returned as given.
  EXPECT_EQ(prefixed_model_id("gemini", "gemini-3-flash-preview"), "google/gemini-3-flash-preview");
  EXPECT_EQ(prefixed_model_id("anthropic", "anthropic/claude-haiku-4-5"),
            "anthropic/claude-haiku-4-5");
  EXPECT_EQ(prefixed_model_id("mistral", "m"), "m");

  ByokSettings byok;
  byok.gemini.model = "google/x";
  EXPECT_EQ(select_provider_settings(byok, "gemini").value().model, "google/x");
  // This lookup is exact, unlike the call above that accepted "  OpenAI ", so a caller has to
  // clean the name first.
  EXPECT_EQ(select_provider_settings(byok, "OpenAI").error(), "Unsupported provider");
}

}  // namespace
}  // namespace quillfen
