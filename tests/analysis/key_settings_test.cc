// The provider and exchange-rate settings commands over a secret store in
// memory and the test's own settings.json: what is stored, saved and
// answered, and that no answer carries a key.
#include "analysis/key_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "analysis/fakes.h"
#include "analysis/home_fixture.h"

namespace quillfen {
namespace {

// The key_exists and key_length values here are claims of the caller, which a save must not
// believe: 99 is never a real length, and the anthropic entry says a key exists when none was
// stored. The openai entry also names a model that is not accepted, so the save has to replace it,
// while the other two models come back unchanged.
ByokSettings submitted() {
  ByokSettings byok;
  byok.openai = {"openai/not-a-model", "free", true, 99};
  byok.anthropic = {"anthropic/claude-haiku-4-5", "paid", true, 99};
  byok.gemini = {"google/gemini-3-flash-preview", "free", false, 0};
  return byok;
}

// gtest builds a new fixture for each test, so every test starts with an empty store and no
// settings.json. The commands take store_ by reference, which lets a test set its failures first
// and look into its secrets afterwards.
class KeySettingsTest : public testing::HomeFixture {
 protected:
  testing::FakeSecretStore store_;
};

TEST_F(KeySettingsTest, SaveStoresKeysThenSettingsAndAnswersOnlyTheirStatus) {
  // The keys go in the order openai, anthropic, gemini. The first is padded to show trimming; an
  // empty key and one of spaces alone both count as not given.
  auto saved = save_byok_settings(store_, submitted(), {"  sk-ab\u00e9 ", "", "   "});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // Comparing the whole map also proves that the two blank keys left no entry behind, not even an
  // empty one.
  EXPECT_EQ(store_.secrets,
            (std::map<std::string, std::string>{{"Quillfen BYOK openai", "sk-ab\u00e9"}}));
  const ByokSettings& byok = saved.value();
  // The length counts characters, not bytes: s, k, -, a, b and é make 6, while UTF-8 needs 7 bytes
  // for them. The unknown model falls back to gpt-5.4-mini and its plan to "paid", whereas gemini
  // below may keep "free".
  EXPECT_EQ(byok.openai, (ByokProviderSettings{"openai/gpt-5.4-mini", "paid", true, 6}));
  EXPECT_EQ(byok.anthropic, (ByokProviderSettings{"anthropic/claude-haiku-4-5", "paid", false, 0}));
  EXPECT_EQ(byok.gemini, (ByokProviderSettings{"google/gemini-3-flash-preview", "free", false, 0}));
  // What was answered is also what was saved, so the key status in settings.json must be the one
  // read from the store.
  EXPECT_EQ(load_settings().byok, byok);

  // Blank keys change only models and plans; stored keys stay reported.
  ByokSettings second = submitted();
  second.anthropic.model = "anthropic/claude-sonnet-4-6";
  saved = save_byok_settings(store_, second, {"", "", ""});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().anthropic.model, "anthropic/claude-sonnet-4-6");
  EXPECT_TRUE(saved.value().openai.key_exists);
  EXPECT_EQ(saved.value().openai.key_length, 6u);
  EXPECT_EQ(store_.secrets.at("Quillfen BYOK openai"), "sk-ab\u00e9");

  // Only the ASCII start of the key is searched for, so the check does not depend on how the dump
  // writes é.
  std::string view = byok_settings_view(saved.value()).dump();
  EXPECT_EQ(view.find("sk-ab"), std::string::npos);
  // Comparing the full text fixes the order of the members as well as the defaults.
  EXPECT_EQ(byok_settings_view(ByokSettings{}).dump(),
            R"({"openai":{"model":"","billing_plan":"paid","key_exists":false,"key_length":0},)"
            R"("anthropic":{"model":"","billing_plan":"paid","key_exists":false,"key_length":0},)"
            R"("gemini":{"model":"","billing_plan":"paid","key_exists":false,"key_length":0}})");
}

TEST_F(KeySettingsTest, LoadReadsTheStoreWithoutSaving) {
  // Whether a key exists is decided by the entry being found, not by its length, so an empty
  // secret gives key_exists true with length 0.
  store_.secrets["Quillfen BYOK gemini"] = "";  // stored empty by another program
  auto loaded = load_byok_settings(store_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded.value().gemini.key_exists);
  EXPECT_EQ(loaded.value().gemini.key_length, 0u);
  EXPECT_FALSE(loaded.value().openai.key_exists);
  EXPECT_FALSE(
      std::filesystem::exists(dir_ / "config" / "dev.brantock.quillfen" / "settings.json"));

  // The byte 0xff cannot occur in UTF-8. One such secret fails the whole load, although the gemini
  // entry is still readable.
  store_.secrets["Quillfen BYOK anthropic"] = "\xff";
  EXPECT_EQ(load_byok_settings(store_).error(), "Secure credential is not valid UTF-8");
}

TEST_F(KeySettingsTest, ClearDeletesProviderKeysOnly) {
  ASSERT_TRUE(clear_byok_settings(store_).ok());  // nothing stored: fine
  store_.secrets = {{"Quillfen BYOK openai", "a"},
                    {"Quillfen BYOK gemini", "b"},
                    {"Quillfen BYOK exchange_rate", "rate-key"}};
  // Blank keys leave the store alone, so this save only puts models, plans and the status of the
  // stored keys into settings.json, giving the clear below something to reset.
  ASSERT_TRUE(save_byok_settings(store_, submitted(), {"", "", ""}).ok());
  auto cleared = clear_byok_settings(store_);
  ASSERT_TRUE(cleared.ok());
  for (const auto* p :
       {&cleared.value().openai, &cleared.value().anthropic, &cleared.value().gemini}) {
    EXPECT_FALSE(p->key_exists);
    EXPECT_EQ(p->key_length, 0u);
  }
  EXPECT_EQ(cleared.value().gemini.billing_plan, "free");  // models and plans stay
  EXPECT_EQ(load_settings().byok, cleared.value());
  // The exchange-rate key shares the store and the name prefix with the provider keys, so this
  // guards against a clear that goes by prefix. The 8 is the length of "rate-key".
  auto rate = load_exchange_rate_settings(store_);
  ASSERT_TRUE(rate.ok());
  EXPECT_TRUE(rate.value().key_exists);
  EXPECT_EQ(rate.value().key_length, 8u);
}

TEST_F(KeySettingsTest, FailuresStopAtTheirStep) {
  // Reads, writes and removals all fail now, so the prefix of each error tells which step came
  // first: a save writes keys before it reads their status, and a clear deletes before it reads.
  store_.fail_with = "The name is not activatable";
  EXPECT_EQ(save_byok_settings(store_, submitted(), {"k", "", ""}).error(),
            "Failed to write secure credential: The name is not activatable");
  EXPECT_EQ(clear_byok_settings(store_).error(),
            "Failed to delete secure credential: The name is not activatable");
  EXPECT_EQ(load_exchange_rate_settings(store_).error(),
            "Failed to read secure credential: The name is not activatable");
  EXPECT_EQ(load_settings().byok, default_app_settings().byok);  // nothing saved

  // A settings file that cannot be written: the key is stored all the same.
  store_.fail_with.clear();
  // A plain file takes the place of the settings folder, so settings.json cannot be created below
  // it.
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "dev.brantock.quillfen") << "a file, not a folder";
  auto saved = save_byok_settings(store_, submitted(), {"", "", "g-key"});
  ASSERT_FALSE(saved.ok());
  // Keys are stored before the settings are saved and are not taken back when that save fails.
  EXPECT_EQ(store_.secrets.at("Quillfen BYOK gemini"), "g-key");
}

TEST_F(KeySettingsTest, AKeyStatusThatCannotBeReadSavesNothing) {
  const std::filesystem::path file = dir_ / "config" / "dev.brantock.quillfen" / "settings.json";
  std::filesystem::create_directories(file.parent_path());
  // Reads the raw bytes rather than loaded settings, so even a rewrite with equal values would be
  // noticed.
  const auto read_file = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Removals still succeed, so the clear gets past its deletions and fails at the status read that
  // comes before saving.
  store_.fail_reads_with = "Failed to unlock (os error 5)";
  const std::string error = "Failed to read secure credential: Failed to unlock (os error 5)";
  // The second text is JSON cut short. A file that cannot be parsed must be left as it is too, not
  // replaced by defaults.
  for (const std::string& text : {std::string("{\"theme\":\"dark\",\"lan_access\":true}"),
                                  std::string("{\"lan_access\":tru")}) {
    SCOPED_TRACE(text);
    std::ofstream(file) << text;
    EXPECT_EQ(clear_byok_settings(store_).error(), error);
    EXPECT_EQ(read_file(), text);
    EXPECT_EQ(save_exchange_rate_settings(store_, {"EUR", ""}).error(), error);
    EXPECT_EQ(read_file(), text);
  }
}

TEST_F(KeySettingsTest, AProviderKeyWithAControlCharacterIsRefusedAndNothingStored) {
  // The string with a NUL is given its length of 6, since a construction from the literal alone
  // would end at "sk-a".
  for (const std::string& bad : {std::string("sk-a\r\nX-Injected: 1"), std::string("sk-a\nb"),
                                 std::string("sk-a\0b", 6), std::string("sk-\x7f")}) {
    // The good key comes first and the bad one last, so all keys must be checked before the first
    // is written; checking each just before its own write would leave "sk-good" stored.
    auto saved = save_byok_settings(store_, submitted(), {"sk-good", "", bad});
    EXPECT_EQ(saved.error(), "API key must not contain control characters");
    EXPECT_TRUE(store_.secrets.empty()) << "no key of the call is stored";
  }
  // White space around a key is trimmed, not refused.
  ASSERT_TRUE(save_byok_settings(store_, submitted(), {" sk-good\r\n", "", ""}).ok());
  EXPECT_EQ(store_.secrets.at("Quillfen BYOK openai"), "sk-good");
}

TEST_F(KeySettingsTest, ExchangeRateCurrencyAndKey) {
  // A cached JPY rate is put in place first, to show that changing the display currency neither
  // drops nor relabels it.
  AppSettings settings = load_settings();
  settings.exchange_rate.rate = 150.5;
  settings.exchange_rate.rate_currency = "JPY";
  settings.exchange_rate.rate_updated_at = 1700000000;
  ASSERT_TRUE(save_settings(settings).ok());

  auto saved = save_exchange_rate_settings(store_, {" eur ", "  xr-key "});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The currency is trimmed and put in upper case before it is saved.
  EXPECT_EQ(saved.value().display_currency, "EUR");
  EXPECT_EQ(saved.value().rate, 150.5);  // the cache stays, for its own currency
  EXPECT_EQ(saved.value().rate_currency, "JPY");
  EXPECT_TRUE(saved.value().key_exists);
  EXPECT_EQ(saved.value().key_length, 6u);
  EXPECT_EQ(store_.secrets.at("Quillfen BYOK exchange_rate"), "xr-key");
  EXPECT_EQ(load_settings().exchange_rate, saved.value());
  EXPECT_EQ(exchange_rate_settings_view(saved.value()).dump(),
            R"({"display_currency":"EUR","rate":150.5,"rate_currency":"JPY",)"
            R"("rate_updated_at":1700000000,"key_exists":true,"key_length":6})");

  // Text that is no currency code becomes USD instead of an error, and the blank key leaves the
  // stored one in place.
  saved = save_exchange_rate_settings(store_, {"twelveletter", ""});
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().display_currency, "USD");
  EXPECT_EQ(store_.secrets.at("Quillfen BYOK exchange_rate"), "xr-key");
  EXPECT_EQ(exchange_rate_settings_view(ExchangeRateSettings{}).dump(),
            R"({"display_currency":"USD","rate":null,"rate_currency":null,)"
            R"("rate_updated_at":null,"key_exists":false,"key_length":0})");
}

}  // namespace
}  // namespace quillfen
