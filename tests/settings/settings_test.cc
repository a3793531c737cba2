/*
 * Checks how settings text becomes an AppSettings record, how a record is written back, and what
 * happens to a file that does not load. The tests put exact bytes on disk, run a load, a save or
 * an update, then compare the record or the bytes left behind. Loads and saves by path need only a
 * temporary folder, while load_settings and update_settings find the file through XDG_CONFIG_HOME.
 * That variable is shared by the whole process, so it is set before the calls that depend on it
 * and put back when the test ends.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "settings/debug_log.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;
using testing::TempDir;

// Binary mode returns the bytes unchanged, NUL bytes included. A file that cannot be opened gives
// an empty string, the same result as an empty file, so a caller that must tell them apart has to
// check for existence itself.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed before
// the function returns and the next line can read the file. The parent folder must exist already:
// a failed open is not reported and simply writes nothing.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The text is a std::string because some cases hold a NUL byte, where a C string would end early.
// An empty `expect` means that the result must equal the defaults.
struct LoadCase {
  const char* name;
  std::string text;
  std::function<void(AppSettings&)> expect;  // applied to the defaults
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// LoadCase. Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

// Carries the parameter for TEST_P only. The instantiated cases run as Files/SettingsLoad, so they
// do not clash with the plain TEST cases named SettingsLoad further down, which do not use this
// class.
class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, GivesTheNormalisedRecordOrTheDefaults) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  write_file(file, GetParam().text);
  AppSettings expected = default_app_settings();
  // Calling an empty std::function throws std::bad_function_call, hence the test before the call.
  if (GetParam().expect) GetParam().expect(expected);
  EXPECT_EQ(load_settings_from(file), expected);
  EXPECT_EQ(read_file(file), GetParam().text) << "reading must not rewrite the file";
}

// Gives the empty function a name, so that a table row states its expected result in words.
const auto defaults = std::function<void(AppSettings&)>{};

// The rows show two kinds of refusal. A value of the wrong type or range discards the whole
// record: a port of 70000 next to a true lan_access gives plain defaults, lan_access included, and
// so does 9223372036854775808, which is one more than an int64 can hold. A value of the right type
// but with unusable content falls back alone, as the currency "xx" does while the rate beside it
// is kept. Duplicates are refused among known members, at the top or nested, but tolerated in and
// among unknown ones.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoad,
    ::testing::Values(
        LoadCase{"EmptyObject", "{}", defaults}, LoadCase{"WhiteSpaceOnly", " \n\t ", defaults},
        LoadCase{"Null", "null", defaults},
        LoadCase{"ByteOrderMark", "\xEF\xBB\xBF{\"lan_access\":true}", defaults},
        LoadCase{"InvalidUtf8", "{\"app_locale\":\"\xFF\"}", defaults},
        LoadCase{"TrailingText", "{\"lan_access\":true} x", defaults},
        LoadCase{"TextAfterANulByte", std::string("{\"mcp_port\":1}") + '\0' + "garbage", defaults},
        LoadCase{"NulByteAtTheEnd", std::string("{\"lan_access\":true}") + '\0', defaults},
        LoadCase{"TopLevelString", "\"ja\"", defaults},
        LoadCase{"PortZero", "{\"mcp_port\":0}", defaults},
        LoadCase{"PortKept", "{\"mcp_port\":5000, \"lan_access\":true}",
                 [](AppSettings& s) { s.mcp_port = 5000, s.lan_access = true; }},
        LoadCase{"PortTooLarge", "{\"mcp_port\":70000,\"lan_access\":true}", defaults},
        LoadCase{"PortFraction", "{\"mcp_port\":43117.5,\"lan_access\":true}", defaults},
        LoadCase{"PortWrittenAsFloat", "{\"mcp_port\":43117.0,\"lan_access\":true}", defaults},
        LoadCase{"PortNegative", "{\"mcp_port\":-1,\"lan_access\":true}", defaults},
        LoadCase{"DuplicateMember", "{\"lan_access\":true,\"lan_access\":true}", defaults},
        LoadCase{"NullForRequired", "{\"app_locale\":null}", defaults},
        LoadCase{"UnknownMemberSkipped", "{\"theme\":{\"a\":[1]},\"app_locale\":\"ja\"}",
                 [](AppSettings& s) { s.app_locale = "ja"; }},
        LoadCase{"DuplicateInsideUnknownMember",
                 "{\"theme\":{\"a\":1,\"a\":2},\"app_locale\":\"ja\"}",
                 [](AppSettings& s) { s.app_locale = "ja"; }},
        LoadCase{"UnknownMemberTwice", "{\"theme\":1,\"theme\":[2],\"lan_access\":true}",
                 [](AppSettings& s) { s.lan_access = true; }},
        LoadCase{"DuplicateInsideProvider",
                 "{\"lan_access\":true,\"byok\":{\"openai\":{\"model\":\"openai/gpt-5.1\","
                 "\"model\":\"openai/gpt-5.1\"},\"anthropic\":{\"model\":\"x\"},"
                 "\"gemini\":{\"model\":\"x\"}}}",
                 defaults},
        LoadCase{"DuplicateInsideArrayForm",
                 "[5000,\"ja\",true,true,null,"
                 "{\"rate\":2,\"rate\":3}]",
                 defaults},
        LoadCase{"CurrencyTrimmedOfUnicodeSpace",
                 "{\"exchange_rate\":{\"display_currency\":\"\u00a0eur\u3000\","
                 "\"rate_currency\":\"\u2003jpy\\u00a0\"}}",
                 [](AppSettings& s) {
                   s.exchange_rate.display_currency = "EUR";
                   s.exchange_rate.rate_currency = "JPY";
                 }},
        LoadCase{"LocaleNotExact", "{\"app_locale\":\"JA\"}", defaults},
        LoadCase{"ArrayForm", "[5000, \"ja\", true]",
                 [](AppSettings& s) {
                   // Array elements fill the members by position: 5000 is the port, "ja" the
                   // locale and true the third member. A short array leaves the remaining members
                   // at their defaults, while the seven elements of the next case are one more
                   // than the record has members, and the whole text is refused.
                   s.mcp_port = 5000, s.app_locale = "ja", s.always_run_mcp_server = true;
                 }},
        LoadCase{"ArrayTooLong", "[5000,\"ja\",true,true,null,null,1]", defaults},
        LoadCase{"ByokMissingProvider",
                 "{\"lan_access\":true,\"byok\":{\"openai\":{\"model\":\"openai/gpt-5.1\"},"
                 "\"anthropic\":{\"model\":\"x\"}}}",
                 defaults},
        LoadCase{"ProviderWithoutModel",
                 "{\"lan_access\":true,\"byok\":{\"openai\":{},\"anthropic\":{\"model\":\"x\"},"
                 "\"gemini\":{\"model\":\"x\"}}}",
                 defaults},
        LoadCase{"ModelsNormalised",
                 "{\"byok\":{\"openai\":{\"model\":\"gpt-5.1\",\"billing_plan\":\"free\"},"
                 "\"anthropic\":[\"anthropic/claude-sonnet-4.6\"],"
                 "\"gemini\":{\"model\":\"google/gemini-3.1-pro-preview\",\"billing_plan\":"
                 "\"free\",\"key_exists\":true,\"key_length\":39}}}",
                 [](AppSettings& s) {
                   // The dot in "claude-sonnet-4.6" becomes a hyphen, and the provider is given in
                   // array form. Nothing is expected for openai: "gpt-5.1" lacks the "openai/"
                   // prefix and falls back to the default model, and its "free" plan goes back to
                   // "paid".
                   s.byok.anthropic.model = "anthropic/claude-sonnet-4-6";
                   s.byok.gemini.model = "google/gemini-3.1-pro-preview";
                   // The plan "free" is kept for gemini, unlike for openai in the same text. The
                   // match is exact: the next case writes "FREE" and ends up with the default
                   // plan.
                   s.byok.gemini.billing_plan = "free";
                   s.byok.gemini.key_exists = true;
                   s.byok.gemini.key_length = 39;
                 }},
        LoadCase{"GeminiFreeInCapitals",
                 "{\"byok\":{\"openai\":{\"model\":\"\"},\"anthropic\":{\"model\":\"\"},"
                 "\"gemini\":{\"model\":\"\",\"billing_plan\":\"FREE\"}}}",
                 defaults},
        LoadCase{"CurrencyTrimmedAndUpperCased",
                 "{\"exchange_rate\":{\"display_currency\":\" eur \",\"rate\":150,"
                 "\"rate_currency\":\"xx\",\"rate_updated_at\":1700000000}}",
                 [](AppSettings& s) {
                   // " eur " is trimmed and then upper-cased.
                   s.exchange_rate.display_currency = "EUR";
                   s.exchange_rate.rate = 150.0;
                   // "xx" is no usable currency code, so it is replaced by "USD"; the rate and its
                   // time survive, which shows that this fallback touches one member only.
                   s.exchange_rate.rate_currency = "USD";
                   s.exchange_rate.rate_updated_at = 1700000000;
                 }},
        LoadCase{"UnusableRateDropped",
                 "{\"exchange_rate\":{\"display_currency\":\"EURO\",\"rate\":-1,"
                 "\"rate_updated_at\":-5}}",
                 defaults},
        LoadCase{"KeyLengthNegative", "{\"exchange_rate\":{\"key_length\":-1},\"lan_access\":true}",
                 defaults},
        LoadCase{"UpdatedAtBeyondInt64",
                 "{\"exchange_rate\":{\"rate_updated_at\":9223372036854775808},"
                 "\"lan_access\":true}",
                 defaults}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "sub" / "settings.json";
  const AppSettings s = load_settings_from(file);
  EXPECT_EQ(s, default_app_settings());
  // The literals pin the defaults themselves. The comparison above would still hold if
  // default_app_settings() changed, because both sides would change together.
  EXPECT_EQ(s.mcp_port, 43117);
  EXPECT_EQ(s.byok.openai.model, "openai/gpt-5.4-mini");
  EXPECT_EQ(s.byok.anthropic.model, "anthropic/claude-haiku-4-5");
  EXPECT_EQ(s.byok.gemini.model, "google/gemini-3-flash-preview");
  EXPECT_EQ(s.exchange_rate.display_currency, "USD");
  // A load must not create the folder either; only a save does that.
  EXPECT_FALSE(fs::exists(dir.path() / "sub"));
}

TEST(SettingsLoad, NestingLimit) {
  // Wraps depth - 1 arrays in the top-level object, so nested(127) is one object around 126
  // arrays. The depth must be at least 2: with 1 the member would have no value, and with 0 the
  // size would wrap round to a huge number.
  const auto nested = [](int depth) {
    std::string inner = std::string(static_cast<std::size_t>(depth - 1), '[') +
                        std::string(static_cast<std::size_t>(depth - 1), ']');
    return "{\"theme\":" + inner + ",\"lan_access\":true}";
  };
  // The top-level object counts as one level.
  EXPECT_TRUE(parse_settings_text(nested(127)));
  // One level more than the line above is enough to be refused, which fixes the limit at exactly
  // 127.
  EXPECT_FALSE(parse_settings_text(nested(128)));
  // The brackets are not even closed, so the text is invalid at any limit. What counts here is
  // that the parser returns at all, instead of recursing 100000 levels deep and running out of
  // stack.
  EXPECT_FALSE(parse_settings_text(std::string(100000, '[')));
}

TEST(SettingsSave, WritesExactlyTheKnownMembersInOrder) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the save has to create both.
  const fs::path file = dir.path() / "a" / "b" / "settings.json";
  AppSettings s = default_app_settings();
  // "fr" is not a locale the settings accept. The save normalises a copy: the file gets "en" while
  // the record passed in keeps "fr".
  s.app_locale = "fr";
  s.exchange_rate.rate = 1e-7;
  ASSERT_TRUE(save_settings_to(file, s).ok());
  EXPECT_EQ(s.app_locale, "fr") << "the caller's record is not changed";
  // The comparison covers the whole file: the member order, two-space indentation, absent values
  // written as null rather than left out, and no newline at the end. A new settings member has to
  // be added here too.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"mcp_port\": 43117,\n"
            "  \"app_locale\": \"en\",\n"
            "  \"always_run_mcp_server\": false,\n"
            "  \"lan_access\": false,\n"
            "  \"byok\": {\n"
            "    \"openai\": {\n"
            "      \"model\": \"openai/gpt-5.4-mini\",\n"
            "      \"billing_plan\": \"paid\",\n"
            "      \"key_exists\": false,\n"
            "      \"key_length\": 0\n"
            "    },\n"
            "    \"anthropic\": {\n"
            "      \"model\": \"anthropic/claude-haiku-4-5\",\n"
            "      \"billing_plan\": \"paid\",\n"
            "      \"key_exists\": false,\n"
            "      \"key_length\": 0\n"
            "    },\n"
            "    \"gemini\": {\n"
            "      \"model\": \"google/gemini-3-flash-preview\",\n"
            "      \"billing_plan\": \"paid\",\n"
            "      \"key_exists\": false,\n"
            "      \"key_length\": 0\n"
            "    }\n"
            "  },\n"
            "  \"exchange_rate\": {\n"
            "    \"display_currency\": \"USD\",\n"
            "    \"rate\": 1e-7,\n"
            "    \"rate_currency\": null,\n"
            "    \"rate_updated_at\": null,\n"
            "    \"key_exists\": false,\n"
            "    \"key_length\": 0\n"
            "  }\n"
            "}");
  EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file)
      << "no temporary file is left behind";
}

// Rates are written with the fewest digits that read back as the same double, and whole numbers
// keep a ".0". Very large and very small values switch to an exponent: 1e15 is still written out
// but 1e16 is not, and 0.00001234 is written out but 1e-6 is not.
TEST(SettingsSave, RateTexts) {
  struct Case {
    double rate;
    const char* text;
  };
  // The list type is spelt out because a bare list of nested braces gives the loop no element type
  // to deduce.
  for (const Case& c : std::initializer_list<Case>{{150.0, "150.0"},
                                                   {100000.0, "100000.0"},
                                                   {1e15, "1000000000000000.0"},
                                                   {1e16, "1e16"},
                                                   {1.5e20, "1.5e20"},
                                                   {0.5, "0.5"},
                                                   {123.456, "123.456"},
                                                   {0.0001, "0.0001"},
                                                   {0.00001234, "0.00001234"},
                                                   {1e-6, "1e-6"},
                                                   {1.5e-7, "1.5e-7"},
                                                   {0.1 + 0.2, "0.30000000000000004"}}) {
    AppSettings s = default_app_settings();
    s.exchange_rate.rate = c.rate;
    // The member name in front and the comma and newline behind anchor the whole value, so "1e16"
    // could not match part of a longer number.
    EXPECT_NE(settings_to_text(s).find(std::string("\"rate\": ") + c.text + ",\n"),
              std::string::npos)
        << c.text << " in " << settings_to_text(s);
  }
}

TEST(SettingsSave, RatesReadBackExactly) {
  // 5e-324 is the smallest positive double; losing any precision on the way would turn it into
  // zero or another value. The comparison below is exact on purpose, with no tolerance.
  for (double rate : {150.0, 0.1, 1e-7, 1e20, 123.456789012345, 5e-324}) {
    AppSettings s = default_app_settings();
    s.exchange_rate.rate = rate;
    auto back = parse_settings_text(settings_to_text(s));
    // Fatal, because `back` is dereferenced on the next line.
    ASSERT_TRUE(back) << rate;
    EXPECT_EQ(back->exchange_rate.rate, rate);
  }
  AppSettings s = default_app_settings();
  s.exchange_rate.rate = 150.0;
  EXPECT_NE(settings_to_text(s).find("\"rate\": 150.0,"), std::string::npos);
}

// Loading skips "theme" and the record has no place for it, so saving that record drops it. The
// port from the same file survives, so the file was rewritten from the loaded values and not from
// defaults.
TEST(SettingsSave, UnknownMembersDisappearAtTheNextSave) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  write_file(file, "{\"theme\":\"dark\",\"mcp_port\":5000}");
  AppSettings s = load_settings_from(file);
  ASSERT_TRUE(save_settings_to(file, s).ok());
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("theme"), std::string::npos);
  EXPECT_EQ(load_settings_from(file).mcp_port, 5000);
}

TEST(SettingsSave, FolderThatCannotBeCreated) {
  TempDir dir;
  // A plain file stands where a folder is needed. This fails for root as well, whereas a folder
  // without write permission would not stop root.
  write_file(dir.path() / "blocker", "x");
  const auto status =
      save_settings_to(dir.path() / "blocker" / "settings.json", default_app_settings());
  ASSERT_FALSE(status.ok());
  const std::string error = status.error();
  // rfind with position 0 looks at the start of the string only, so this is a prefix test. The
  // system's error number is left open, as only the text before it is checked.
  EXPECT_EQ(error.rfind("Failed to create config dir: ", 0), 0u) << error;
  EXPECT_NE(error.find("(os error "), std::string::npos) << error;
}

// The process's configuration folder pointed at a temporary one.
class ConfigHome {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may no
  // longer be valid after the environment changes.
  ConfigHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  // A variable that was unset is removed again instead of being set to "", because programs can
  // tell the two apart. The members are destroyed after this body, so the variable no longer names
  // the temporary folder when that goes.
  ~ConfigHome() {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // Only builds the path. The folder in between does not exist until a test or a save creates it.
  fs::path file() const { return dir_.path() / "dev.brantock.quillfen" / "settings.json"; }

 private:
  TempDir dir_;
  // Empty when the variable was not set at all.
  std::optional<std::string> saved_;
};

TEST(SettingsSave, AFailingChangeSavesNothing) {
  ConfigHome home;
  fs::create_directories(home.file().parent_path());
  // "theme" is an unknown member that any save would drop, so finding it afterwards proves that
  // the file was not rewritten, even with equal settings.
  const std::string text = "{\"theme\":\"dark\",\"lan_access\":true}";
  write_file(home.file(), text);
  const Status status = update_settings([](AppSettings& s) {
    // The record is changed before the callback fails, so the change has to be thrown away with
    // it. The callback's own error must also come back word for word.
    s.lan_access = false;
    return Status(fail("Failed to read secure credential: locked"));
  });
  EXPECT_EQ(status.error(), "Failed to read secure credential: locked");
  EXPECT_EQ(read_file(home.file()), text);
}

TEST(SettingsSave, StaleTemporaryFilesOfKilledSavesAreRemoved) {
  ConfigHome home;
  const fs::path dir = home.file().parent_path();
  fs::create_directories(dir);
  // A process id that has surely ended: a child that was waited for.
  pid_t dead = fork();
  // _exit skips the exit handlers and does not flush the output buffers copied from the test
  // process, which would otherwise print their contents twice.
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  // Until it is waited for, an ended child remains a zombie and its process id still counts as
  // existing.
  waitpid(dead, nullptr, 0);
  const std::string stale_dead = "settings.json.tmp-" + std::to_string(dead) + "-3";
  // A leftover bearing the test's own process id counts as stale too, although that process is
  // running.
  const std::string stale_own = "settings.json.tmp-" + std::to_string(getpid()) + "-0";
  const std::string live = "settings.json.tmp-1-0";  // init is running
  // The last two names must be left alone: "x" is not a process id, and "other.json" is not the
  // settings file even though its process is dead. Of five files, two go.
  for (const std::string& name : {stale_dead, stale_own, live, std::string("settings.json.tmp-x-1"),
                                  std::string("other.json.tmp-" + std::to_string(dead) + "-1")}) {
    write_file(dir / name, "{");
  }
  EXPECT_EQ(remove_stale_settings_temporaries(), 2);
  EXPECT_FALSE(fs::exists(dir / stale_dead));
  EXPECT_FALSE(fs::exists(dir / stale_own));
  EXPECT_TRUE(fs::exists(dir / live)) << "a running process may still rename it";
  EXPECT_TRUE(fs::exists(dir / "settings.json.tmp-x-1"));
  EXPECT_TRUE(fs::exists(dir / ("other.json.tmp-" + std::to_string(dead) + "-1")));
}

TEST(SettingsSave, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied for the same reason as in ConfigHome. After setenv, old_xdg itself is used only to tell
  // whether the variable was set.
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int k = 0; k < 25; ++k) {
        // Each update reads the file, adds one and writes it back. Unless that whole sequence is
        // serialised, two threads could read the same number and one increment would vanish. A
        // failed ASSERT here ends only the lambda of its own thread.
        ASSERT_TRUE(update_settings([](AppSettings& s) {
                      s.byok.openai.key_length += 1;
                      return Status();
                    }).ok());
      }
    });
  }
  // All threads must be done before the total is read and before the environment is changed again,
  // as getenv in one thread may not overlap setenv in another.
  for (auto& t : threads) t.join();
  // 8 threads times 25 updates.
  EXPECT_EQ(load_settings().byok.openai.key_length, 200u);
  EXPECT_EQ(settings_file_path().value(), dir.path() / "dev.brantock.quillfen" / "settings.json");
  if (old_xdg) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// What may stand at the settings file's path instead of a file the program
// wrote. Each is built by `make` at `file` (in a folder of the test's own);
// the user's text, as far as there is one, is what the path reads as.
struct UnusableCase {
  const char* name;
  // Runs once the parent folder exists but nothing is at `file` yet.
  std::function<void(const fs::path& file)> make;
};

void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

// The whole content of what the path names, for comparison; a FIFO is
// compared by its type alone.
std::string what_is_at(const fs::path& file) {
  // Must come first: opening a FIFO for reading blocks until someone opens it for writing, so
  // read_file would hang.
  if (fs::is_fifo(file)) return "<fifo>";
  std::string text = read_file(file);
  // The link's target is part of the result, so a link replaced by a plain file with the same text
  // still counts as a change.
  if (fs::is_symlink(file)) text = "<link to " + fs::read_symlink(file).string() + ">" + text;
  return text;
}

class SettingsUnusable : public ::testing::TestWithParam<UnusableCase> {
 protected:
  // The snapshot is taken before any settings call, so the test compares against what `make` left
  // there.
  void SetUp() override {
    fs::create_directories(home_.file().parent_path());
    GetParam().make(home_.file());
    before_ = what_is_at(home_.file());
  }
  // Finds the files set aside next to the settings file by their name prefix. The order is that of
  // the directory, which is unspecified, so the test relies on there being exactly one.
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(home_.file().parent_path())) {
      if (entry.path().filename().string().rfind("settings.json.unreadable-", 0) == 0) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  TempDir data_home_;
  ScopedEnv user_profile_{"USERPROFILE", std::nullopt};
  // Leads the debug log into a temporary folder, where the test reads it. Members are initialised
  // in order of declaration, so data_home_ has to stay above this line.
  ScopedEnv home_env_{"HOME", data_home_.path().string()};
  ConfigHome home_;
  std::string before_;
};

TEST_P(SettingsUnusable, LoadsAsDefaultsAndIsNeverReplacedUnkept) {
  EXPECT_EQ(load_settings(), default_app_settings());
  // What the page does on every load: set the locale it already has.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                // The unusable file loads as defaults, whose locale is "en" already, so the record
                // does not change and the file must stay untouched.
                s.app_locale = "en";
                return Status();
              }).ok());
  EXPECT_TRUE(what_is_at(home_.file()) == before_) << "a change of nothing writes nothing";
  EXPECT_TRUE(kept_aside().empty());

  // A real change keeps the user's text aside, as it was, and says so.
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.mcp_port = 45000;
                return Status();
              }).ok());
  // 45000 comes from the newly written file; the port 45123 inside some of the broken texts must
  // not reappear.
  EXPECT_EQ(load_settings().mcp_port, 45000);
  const std::vector<fs::path> aside = kept_aside();
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_EQ(aside.size(), 1u);
  // EXPECT_TRUE around the comparison keeps a failure from printing a megabyte of text or raw
  // bytes.
  EXPECT_TRUE(what_is_at(aside.front()) == before_) << "the user's text is kept as it was";
  ASSERT_TRUE(flush_debug_log());  // the line is written off this thread
  const std::string debug_log = read_file(data_home_.path() / ".quillfen" / "mcp_debug.log");
  EXPECT_NE(debug_log.find(aside.front().filename().string()), std::string::npos) << debug_log;
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsUnusable,
    ::testing::Values(
        UnusableCase{"TrailingComma",
                     [](const fs::path& f) {
                       // Only the last comma is wrong, yet none of the values before it may be
                       // picked up: the test expects pure defaults.
                       write_file(f, "{\"mcp_port\": 45123, \"app_locale\": \"ja\",}");
                     }},
        UnusableCase{"RandomBytes",
                     [](const fs::path& f) {
                       std::string bytes;
                       // A fixed formula rather than a random generator, so each run sees the same
                       // bytes: 0, 138, 25 and so on. The largest product, 4095 * 7919, still fits
                       // in an int.
                       for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) % 251);
                       write_file(f, bytes);
                     }},
        UnusableCase{"Empty", [](const fs::path& f) { write_file(f, ""); }},
        UnusableCase{"TextAfterANulByte",
                     [](const fs::path& f) {
                       // The part before the NUL is valid JSON, so a reader that treated the text
                       // as a C string would take 45123 as the port.
                       write_file(f, std::string("{\"mcp_port\":45123}") + '\0' + "garbage");
                     }},
        UnusableCase{"LinkToANonJsonFile",
                     [](const fs::path& f) {
                       write_file(f.parent_path() / "notes.txt", "not settings at all\n");
                       // The target is relative to the link's own folder, so the link still
                       // resolves after being renamed within that folder.
                       fs::create_symlink("notes.txt", f);
                     }},
        UnusableCase{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        UnusableCase{"LargerThanOneMiB",
                     [](const fs::path& f) {
                       // Valid JSON, only far too large to be settings.
                       std::string text = "{\"mcp_port\": 45123, \"padding\": \"";
                       // 1048576 filler characters plus 34 around them make 1048610 bytes, just
                       // over one MiB.
                       text.append(1u << 20, 'x');
                       text += "\"}";
                       write_file(f, text);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// A link to settings that load stays a link; the file it points at changes.
TEST(SettingsSave, ALinkStaysALink) {
  ConfigHome home;
  const fs::path dir = home.file().parent_path();
  fs::create_directories(dir / "dotfiles");
  write_file(dir / "dotfiles" / "settings.json", "{\"lan_access\": true}");
  // A relative target again, resolved from the folder that holds the link.
  fs::create_symlink(fs::path("dotfiles") / "settings.json", home.file());
  ASSERT_TRUE(update_settings([](AppSettings& s) {
                s.mcp_port = 45001;
                return Status();
              }).ok());
  EXPECT_TRUE(fs::is_symlink(home.file()));
  // Read through the real path, not the link, to show that the target itself was rewritten.
  const AppSettings saved = load_settings_from(dir / "dotfiles" / "settings.json");
  EXPECT_EQ(saved.mcp_port, 45001);
  // lan_access was set only in the linked file, so the update started from its contents and not
  // from defaults.
  EXPECT_TRUE(saved.lan_access);
}

}  // namespace
}  // namespace quillfen
