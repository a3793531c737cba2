// The usage summary over the test's own logs.db: sums per period and
// provider, the free plan, and the exchange rate from a local fake service
// with its cache and every fallback to US dollars.
#include "analysis/usage_summary.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "analysis/fakes.h"
#include "analysis/home_fixture.h"
#include "settings/settings.h"
#include "store/log_store.h"

namespace quillfen {
namespace {

using nlohmann::json;

// The time the services report, against which the age of a cached rate is measured. Usage rows are
// dated by SQLite's own clock instead, so the two must not be mixed in one expectation.
constexpr std::int64_t kNow = 1'800'000'000;

// Combines a home folder of its own, holding logs.db and settings.json, with a server that plays
// the rate service. Usage goes in by SQL and the currency through the settings, then summary()
// reads both back.
class UsageSummaryTest : public testing::HomeFixture {
 protected:
  // A usage row created `days` ago.
  void add_row(const char* provider, int input, int output, double cost, int days) {
    // Opening the store creates logs.db with its tables. This has to come first because rows()
    // returns quietly when the file does not exist, and the insert would be lost without a
    // failure.
    auto store = LogStore::open_in_data_home();
    ASSERT_TRUE(store.ok()) << store.error();
    // rows() runs any statement, not only queries, and reports SQL errors as test failures. The
    // extra minute makes each row slightly younger than its number of days, which keeps it off the
    // exact edge of a period.
    rows(
        "INSERT INTO analysis_usage (provider_id, model, input_tokens, output_tokens, "
        "total_tokens, input_cost_per_1m, output_cost_per_1m, estimated_cost, created_at) "
        "VALUES ('" +
        std::string(provider) + "', 'm', " + std::to_string(input) + ", " + std::to_string(output) +
        ", " + std::to_string(input + output) + ", 1, 1, " + std::to_string(cost) +
        ", strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-" + std::to_string(days) +
        " days', '+1 minute'))");
  }

  // Replaces all four exchange-rate values, so a call with only a currency also clears the cached
  // rate. The other settings are loaded first and kept.
  void set_currency(const std::string& currency, std::optional<double> rate = std::nullopt,
                    std::optional<std::string> rate_currency = std::nullopt,
                    std::optional<std::int64_t> updated = std::nullopt) {
    AppSettings settings = load_settings();
    settings.exchange_rate.display_currency = currency;
    settings.exchange_rate.rate = rate;
    settings.exchange_rate.rate_currency = rate_currency;
    settings.exchange_rate.rate_updated_at = updated;
    ASSERT_TRUE(save_settings(settings).ok());
  }

  // Trouble with the rate does not make the result an error; it shows in exchange_error. A failed
  // result here therefore means that the usage itself could not be read.
  ApiUsageSummary summary() {
    auto result = get_api_usage_summary(testing::fake_services(store_, server_, kNow));
    EXPECT_TRUE(result.ok()) << result.error();
    return result.ok() ? result.value() : ApiUsageSummary{};
  }

  testing::FakeHttpServer server_;
  std::shared_ptr<testing::FakeSecretStore> store_ = std::make_shared<testing::FakeSecretStore>();
};

TEST_F(UsageSummaryTest, EmptyStoreGivesThreePeriodsOfThreeProviders) {
  ApiUsageSummary s = summary();
  // ordered_json keeps the order in which members were added, so the text comparison below also
  // fixes the order of the output.
  nlohmann::ordered_json j = to_json(s);
  EXPECT_EQ(j["display_currency"], "USD");
  EXPECT_EQ(j["exchange_rate"], 1.0);
  EXPECT_TRUE(j["exchange_error"].is_null());
  ASSERT_EQ(s.periods.size(), 3u);
  // Providers without usage are listed with zeros instead of being left out, so the other tests
  // can rely on fixed positions: openai 0, anthropic 1, gemini 2.
  EXPECT_EQ(
      j["periods"][1].dump(),
      R"({"period_id":"30d","label":"Past 30 days","estimated_cost":0.0,"providers":[)"
      R"({"provider_id":"openai","provider_label":"OpenAI","billing_plan":"paid","input_tokens":0,"output_tokens":0,"total_tokens":0,"estimated_cost":0.0},)"
      R"({"provider_id":"anthropic","provider_label":"Claude","billing_plan":"paid","input_tokens":0,"output_tokens":0,"total_tokens":0,"estimated_cost":0.0},)"
      R"({"provider_id":"gemini","provider_label":"Gemini","billing_plan":"paid","input_tokens":0,"output_tokens":0,"total_tokens":0,"estimated_cost":0.0}]})");
  EXPECT_EQ(s.periods[0].period_id, "all");
  EXPECT_EQ(s.periods[0].label, "All time");
  EXPECT_EQ(s.periods[2].label, "Past 7 days");
  EXPECT_TRUE(store_->calls.empty());  // USD reads no key
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UsageSummaryTest, PeriodsProvidersAndTheFreePlan) {
  // The ages place the openai rows in different periods: today's counts in all three, the one of 8
  // days misses the past 7, and the one of 31 days counts only for all time. The gemini and
  // anthropic rows fall into every period.
  add_row("openai", 10, 5, 1.5, 0);
  add_row("openai", 100, 50, 2.0, 8);
  add_row("openai", 1000, 500, 4.0, 31);
  add_row("gemini", 7, 3, 9.0, 1);
  add_row("anthropic", 1, 1, 0.25, 6);
  AppSettings settings = load_settings();
  // The plan comes from the settings at the time of the summary, so the cost of 9.0 already stored
  // in the gemini row is reported as 0.
  settings.byok.gemini.billing_plan = "free";
  ASSERT_TRUE(save_settings(settings).ok());

  ApiUsageSummary s = summary();
  struct Expect {
    std::int64_t openai_total;
    double openai_cost;
    double period_cost;
  };
  // For openai the totals are 15 + 150 + 1500 = 1665, then 165, then 15, and the costs 1.5 + 2.0 +
  // 4.0 = 7.5, then 3.5, then 1.5. Each period adds the 0.25 of anthropic and nothing for gemini,
  // giving 7.75, 3.75 and 1.75.
  const Expect expected[] = {{1665, 7.5, 7.75}, {165, 3.5, 3.75}, {15, 1.5, 1.75}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(s.periods[i].period_id);
    EXPECT_EQ(s.periods[i].providers[0].total_tokens, expected[i].openai_total);
    EXPECT_DOUBLE_EQ(s.periods[i].providers[0].estimated_cost, expected[i].openai_cost);
    EXPECT_DOUBLE_EQ(s.periods[i].estimated_cost, expected[i].period_cost);
    const ProviderUsage& gemini = s.periods[i].providers[2];
    EXPECT_EQ(gemini.billing_plan, "free");
    EXPECT_EQ(gemini.estimated_cost, 0);
    EXPECT_EQ(gemini.total_tokens, 10);  // tokens still reported
    EXPECT_EQ(s.periods[i].providers[1].input_tokens, 1);
  }
}

TEST_F(UsageSummaryTest, FetchedRateConvertsAndIsCached) {
  add_row("openai", 1, 1, 2.0, 0);
  // The slash in the key is there to test escaping: sent as it is, it would split the path.
  store_->secrets["Quillfen BYOK exchange_rate"] = "xr/key";
  set_currency("eur");
  // This answer stays in force for the whole test. As the cached rates below are 0.8, a result of
  // 0.5 always means fetched and 0.8 means cached.
  server_.answer(200, R"({"result":"success","conversion_rates":{"USD":1,"EUR":0.5}})");
  ApiUsageSummary s = summary();
  EXPECT_EQ(s.display_currency, "EUR");
  EXPECT_EQ(s.exchange_rate, 0.5);
  EXPECT_FALSE(s.exchange_error.has_value());
  // The stored cost is in US dollars: 2.0 at a rate of 0.5 gives 1.0.
  EXPECT_EQ(s.periods[0].providers[0].estimated_cost, 1.0);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].path, "/v6/xr%2Fkey/latest/USD");  // the key is one segment
  // The rate is saved together with its currency and the time of the fetch, since later calls need
  // both to decide whether it may be used.
  ExchangeRateSettings kept = load_settings().exchange_rate;
  EXPECT_EQ(kept.rate, 0.5);
  EXPECT_EQ(kept.rate_currency, "EUR");
  EXPECT_EQ(kept.rate_updated_at, kNow);
  EXPECT_EQ(kept.display_currency, "EUR");

  // Fresh for 86,399 seconds; at 86,400 it is fetched again.
  set_currency("EUR", 0.8, "EUR", kNow - 86'399);
  EXPECT_EQ(summary().exchange_rate, 0.8);
  EXPECT_EQ(server_.requests().size(), 1u);
  set_currency("EUR", 0.8, "EUR", kNow + 1000);  // a time ahead of the clock counts as fresh
  EXPECT_EQ(summary().exchange_rate, 0.8);
  set_currency("EUR", 0.8, "JPY", kNow);  // another currency's rate
  EXPECT_EQ(summary().exchange_rate, 0.5);
  set_currency("EUR", 0.8, "EUR", kNow - 86'400);
  EXPECT_EQ(summary().exchange_rate, 0.5);
  // One request from the first summary, one for the rate of another currency and one for the rate
  // that was too old; the two cached answers sent none.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(UsageSummaryTest, RateProblemsFallBackToUsDollars) {
  add_row("anthropic", 1, 1, 3.0, 0);
  set_currency("EUR", 0.8, "EUR", kNow);  // fresh, but unusable without a key
  ApiUsageSummary s = summary();
  EXPECT_EQ(s.display_currency, "USD");
  EXPECT_EQ(s.exchange_rate, 1);
  EXPECT_EQ(s.exchange_error, "Exchange rate API key is not configured.");
  EXPECT_EQ(s.periods[0].providers[1].estimated_cost, 3.0);

  store_->secrets["Quillfen BYOK exchange_rate"] = "secret-key";
  // Clears the cached rate, which would otherwise be used now that a key exists, and no case below
  // would reach the server.
  set_currency("EUR");
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The service must say "success" before its rates are looked at, so the third case fails
  // although it holds a EUR rate. After that the rate has to be a positive number: a missing one,
  // 0, a number in quotes and -1 all give the same error. Without an error-type the text is
  // "unknown-error".
  const std::vector<Case> cases = {
      {403, R"({"result":"error","error-type":"invalid-key"})",
       "Exchange rate API error: invalid-key"},
      {200, R"({"result":"error"})", "Exchange rate API error: unknown-error"},
      {200, R"({"conversion_rates":{"EUR":0.9}})", "Exchange rate API error: unknown-error"},
      {200, R"({"result":"success","conversion_rates":{"JPY":150}})",
       "Exchange rate is unavailable for EUR"},
      {200, R"({"result":"success","conversion_rates":{"EUR":0}})",
       "Exchange rate is unavailable for EUR"},
      {200, R"({"result":"success","conversion_rates":{"EUR":"0.9"}})",
       "Exchange rate is unavailable for EUR"},
      {200, R"({"result":"success","conversion_rates":{"EUR":-1}})",
       "Exchange rate is unavailable for EUR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.answer(c.status, c.body);
    s = summary();
    EXPECT_EQ(s.display_currency, "USD");
    EXPECT_EQ(s.exchange_rate, 1);
    EXPECT_EQ(s.exchange_error, c.error);
  }
  server_.answer(200, "<html>");
  s = summary();
  ASSERT_TRUE(s.exchange_error.has_value());
  // Only the start is compared, because the rest is the JSON parser's own message.
  EXPECT_EQ(s.exchange_error->rfind("Failed to parse exchange rates: ", 0), 0u);
  EXPECT_FALSE(load_settings().exchange_rate.rate.has_value());  // the cache stays as it was

  AnalysisServices services = testing::fake_services(store_, server_, kNow);
  // A refused connection also leaves the summary usable, in US dollars and with the reason
  // attached.
  services.endpoints.exchange_rate = "http://127.0.0.1:1";
  auto refused = get_api_usage_summary(services);
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(refused.value().exchange_error.has_value());
  EXPECT_EQ(refused.value().exchange_error->rfind("Failed to fetch exchange rates: ", 0), 0u);
  // The key is part of the request path, so an error text that repeated the address would reveal
  // it.
  EXPECT_EQ(refused.value().exchange_error->find("secret-key"), std::string::npos);
}

TEST_F(UsageSummaryTest, AFetchKeepsOnlyTheRateAndNotAnOlderDisplayCurrency) {
  store_->secrets["Quillfen BYOK exchange_rate"] = "key";
  set_currency("EUR");
  server_.answer(200, R"({"result":"success","conversion_rates":{"EUR":0.5}})");
  AnalysisServices services = testing::fake_services(store_, server_, kNow);
  // The user picks another currency while the rate is being fetched.
  services.now = [] {
    EXPECT_TRUE(update_settings([](AppSettings& s) {
                  s.exchange_rate.display_currency = "GBP";
                  return Status();
                }).ok());
    return kNow;
  };
  auto result = get_api_usage_summary(services);
  ASSERT_TRUE(result.ok()) << result.error();
  // The summary finishes in the currency it started with. Saving the rate must start from the
  // settings as they are by then; writing back the copy loaded at the start would undo the change
  // to GBP.
  EXPECT_EQ(result.value().display_currency, "EUR");
  const ExchangeRateSettings kept = load_settings().exchange_rate;
  EXPECT_EQ(kept.display_currency, "GBP");
  EXPECT_EQ(kept.rate, 0.5);
  // The rate stays marked as one for EUR, so it cannot be taken for a GBP rate later.
  EXPECT_EQ(kept.rate_currency, "EUR");
}

TEST_F(UsageSummaryTest, AStallingRateServiceIsGivenUpOnInTime) {
  // A listener that never accepts: the request is sent and no answer comes.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the system for a free one; getsockname
  // below finds out which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections waiting in the queue without an accept. The client therefore
  // connects and sends, and only the wait for an answer can time out.
  ASSERT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  store_->secrets["Quillfen BYOK exchange_rate"] = "key";
  set_currency("EUR");
  AnalysisServices services = testing::fake_services(store_, server_, kNow);
  services.endpoints.exchange_rate = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Short, so that the test does not last as long as the regular limit might.
  services.exchange_rate_timeout = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto result = get_api_usage_summary(services);
  const auto took = std::chrono::steady_clock::now() - start;
  // Closed before the checks, since a failing ASSERT leaves the test at once and would keep the
  // socket open.
  close(fd);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().display_currency, "USD");
  ASSERT_TRUE(result.value().exchange_error.has_value());
  EXPECT_EQ(result.value().exchange_error->rfind("Failed to fetch exchange rates: ", 0), 0u)
      << *result.value().exchange_error;
  // Far above the 500 milliseconds, to allow for a slow machine, yet low enough to notice that the
  // limit is ignored.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(UsageSummaryTest, EventStoreFailuresFailTheSummary) {
  std::filesystem::create_directories(dir_ / "home");
  // A plain file takes the place of the folder for logs.db, so the store cannot be opened. Unlike
  // trouble with the rate, this has no fallback and fails the whole summary.
  std::ofstream(dir_ / "home" / ".quillfen") << "not a folder";
  auto result = get_api_usage_summary(testing::fake_services(store_, server_, kNow));
  EXPECT_FALSE(result.ok());

  // Sums beyond 64 bits make the query fail.
  std::filesystem::remove(dir_ / "home" / ".quillfen");
  add_row("openai", 1, 1, 0, 0);
  rows("UPDATE analysis_usage SET input_tokens = 9223372036854775807");
  add_row("openai", 1, 1, 0, 0);
  // The value is the largest signed 64-bit integer. The update has no condition, so both rows now
  // hold it, and SQLite's sum() reports an overflow instead of wrapping around.
  rows("UPDATE analysis_usage SET input_tokens = 9223372036854775807");
  result = get_api_usage_summary(testing::fake_services(store_, server_, kNow));
  ASSERT_FALSE(result.ok());
  // The error names the all-time query, so a reader can tell which sum failed.
  EXPECT_EQ(result.error().rfind("Failed to query all API usage: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace quillfen
