/*
 * Checks how agent log entries are stored in SQLite and turned into JSON. An insert goes through a
 * LogStore, which masks secrets, fills in a rule label where one is due and hands back the row as
 * stored; a second connection to the same file then confirms or disturbs what is there. The JSON
 * tests compare two forms of one record, a value with sorted keys and an event text in declared
 * order, including how bytes that are not valid UTF-8 come out.
 */
#include "internal/agent_rows.h"
#include "store/agent_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

// Gives each test a fresh database in its own folder. The members depend on their order: path_ is
// built from dir_, and store_ comes last so that its reference is dropped before the folder object
// is destroyed.
class AgentLogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(path_);
    // A fatal failure in SetUp also keeps the test body from running, so the tests can use store_
    // without checking it.
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
  }

  // Fixes the agent name and action type, and leaves to the caller what the tests vary. The
  // default risk level is kInfo, which adds no rule label of its own.
  Result<AgentLog> insert(std::optional<std::string> note, std::optional<std::string> command,
                          std::optional<std::string> output,
                          RiskLevel risk_level = RiskLevel::kInfo,
                          std::optional<std::string> matched_pattern = std::nullopt,
                          std::optional<std::filesystem::path> root = "/work/app") {
    // Designated initialisers must follow the order in which the fields are declared, so
    // reordering the struct breaks this call at compile time.
    return insert_agent_log(*store_, {.agent_name = "Claude",
                                      .project_root = root,
                                      .note = note,
                                      .command = command,
                                      .output = output,
                                      .risk_level = risk_level,
                                      .action_type = ActionType::kShellExecute,
                                      .matched_pattern = matched_pattern});
  }

  // A connection apart from the store's own, so it sees only what has been committed to the file.
  sqlite::Connection connect() { return std::move(sqlite::Connection::open(path_).value()); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "logs.db";
  std::shared_ptr<LogStore> store_;
};

TEST_F(AgentLogStore, InsertReturnsTheStoredRow) {
  Result<AgentLog> stored =
      insert_agent_log(*store_, {.agent_name = "Claude",
                                 .project_root = std::filesystem::path("/work/app"),
                                 .note = "note A=secretvalue123",
                                 .command = "export TOKEN=abcdefghijklmnop\nmake",
                                 .output = "PASSWORD=hunter2",
                                 .risk_level = RiskLevel::kWarning,
                                 .action_type = ActionType::kShellExecute,
                                 .matched_pattern = "env assignment X=secretvalue123"});
  ASSERT_TRUE(stored.ok()) << stored.error();
  const AgentLog& log = stored.value();
  EXPECT_GT(log.id, 0);
  // UTC with exactly three decimals and a "Z". With a fixed width, such timestamps sort as text in
  // order of time.
  EXPECT_TRUE(
      std::regex_match(log.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << log.timestamp;
  EXPECT_EQ(log.agent_name, "Claude");
  EXPECT_EQ(log.project_root, "/work/app");
  // Only assignments at a line start are masked; the label is stored as given.
  EXPECT_EQ(log.note, "note A=secretvalue123");
  // The value has 16 characters: the first four stay and the other 12 become eight asterisks. The
  // "export " in front does not prevent the match, and the next line is left as it was.
  EXPECT_EQ(log.command, "export TOKEN=abcd********\nmake");
  // The seven characters of the value disappear completely, and eight asterisks take their place
  // here too, so their number does not give away the length.
  EXPECT_EQ(log.output, "PASSWORD=********");
  EXPECT_EQ(log.risk_level, "warning");
  EXPECT_EQ(log.action_type, "shell_execute");
  EXPECT_EQ(log.matched_pattern, "env assignment X=secretvalue123");
  EXPECT_EQ(log.archived_at, std::nullopt);

  // The same row as a later reader sees it.
  sqlite::Connection connection = connect();
  Result<AgentLog> again = fetch_agent_log(connection, log.id);
  ASSERT_TRUE(again.ok()) << again.error();
  // Compares all fields at once, so the record returned by the insert has to match the row on disk
  // and not just echo the input.
  EXPECT_EQ(again.value(), log);
}

// Absent values must come back absent and not as empty strings. The level is kSafe on purpose:
// with kWarning or kCritical, matched_pattern would be filled with the fallback label.
TEST_F(AgentLogStore, AbsentTextsStoreNull) {
  Result<AgentLog> stored = insert(std::nullopt, std::nullopt, std::nullopt, RiskLevel::kSafe,
                                   std::nullopt, std::nullopt);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value().project_root, std::nullopt);
  EXPECT_EQ(stored.value().note, std::nullopt);
  EXPECT_EQ(stored.value().command, std::nullopt);
  EXPECT_EQ(stored.value().output, std::nullopt);
  EXPECT_EQ(stored.value().matched_pattern, std::nullopt);
}

TEST_F(AgentLogStore, RuleLabelFallsBackToManualOverride) {
  struct Case {
    std::optional<std::string> matched_pattern;
    RiskLevel risk_level;
    std::optional<std::string> label;
    std::string level;
  };
  // The fallback needs both an absent label and a level of warning or critical. A given label wins
  // at those levels, whatever it says.
  const Case cases[] = {
      {std::nullopt, RiskLevel::kWarning, "manual risk override", "warning"},
      {std::nullopt, RiskLevel::kCritical, "manual risk override", "critical"},
      {std::nullopt, RiskLevel::kInfo, std::nullopt, "info"},
      {std::nullopt, RiskLevel::kSafe, std::nullopt, "safe"},
      {"", RiskLevel::kCritical, "", "critical"},  // empty label kept, not replaced
      {"rm -rf", RiskLevel::kWarning, "rm -rf", "warning"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(risk_level_text(c.risk_level)) + " / " +
                 c.matched_pattern.value_or("(absent)"));
    Result<AgentLog> stored = insert("n", "c", "o", c.risk_level, c.matched_pattern);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored.value().matched_pattern, c.label);
    EXPECT_EQ(stored.value().risk_level, c.level);
  }
}

// Trimming includes Unicode spaces such as U+3000, and case is ignored for ASCII letters. After
// that the whole word has to match, so "warnings" gives nothing.
TEST(ManualOverridePattern, CriticalOrWarningAfterTrimAndAsciiLowerCase) {
  EXPECT_EQ(manual_override_pattern("\t critical\n"), "manual risk override");
  EXPECT_EQ(manual_override_pattern("\u3000WaRnInG"), "manual risk override");
  EXPECT_EQ(manual_override_pattern("info"), std::nullopt);
  EXPECT_EQ(manual_override_pattern(""), std::nullopt);
  EXPECT_EQ(manual_override_pattern("warnings"), std::nullopt);
}

TEST_F(AgentLogStore, IdsIncreaseAndAreNotReusedAfterDelete) {
  const std::int64_t first = insert("a", {}, {}).value().id;
  const std::int64_t second = insert("b", {}, {}).value().id;
  // Emptying the table is the hard case: a plain SQLite rowid starts again at 1 when no rows are
  // left. The third id must still be larger than the second, so an old id cannot come to mean a
  // new entry.
  ASSERT_TRUE(connect().exec("DELETE FROM agent_logs").ok());
  const std::int64_t third = insert("c", {}, {}).value().id;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(AgentLogStore, FetchOfMissingIdSaysNoRows) {
  // The store opened in SetUp has already created the table, so the error below is about the
  // missing row and not a missing table.
  sqlite::Connection connection = connect();
  Result<AgentLog> missing = fetch_agent_log(connection, 42);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(AgentLogStore, InsertIntoUnopenableFileFails) {
  // The store's folder removed under the program: the file cannot be made
  // again.
  const std::filesystem::path folder = dir_ / "removed";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  Result<std::shared_ptr<LogStore>> store = LogStore::open(folder / "logs.db");
  ASSERT_TRUE(store.ok()) << store.error();
  // SQLite creates a missing database file but not a missing folder, so removing the folder makes
  // opening fail. The message expected below is SQLite's own, passed on unchanged.
  std::filesystem::remove_all(folder);
  Result<AgentLog> stored = insert_agent_log(*store.value(), {.agent_name = "Claude",
                                                              .note = "n",
                                                              .risk_level = RiskLevel::kInfo,
                                                              .action_type = ActionType::kNote});
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "unable to open database file");
}

TEST(AgentLogFromRow, NullOrMistypedRequiredColumnIsAnError) {
  // A table without the constraints of the real one, to hold bad values.
  struct Case {
    const char* values;
    const char* error;
  };
  // The indexes count from zero in the column order of the table created below: id is 0,
  // agent_name 2, risk_level 3. Reordering those columns changes the expected messages.
  const Case cases[] = {
      {"1, 't', NULL, 'safe', 'note'", "Invalid column type Null at index: 2, name: agent_name"},
      {"1, 't', 'a', 5, 'note'", "Invalid column type Integer at index: 3, name: risk_level"},
      {"'one', 't', 'a', 'safe', 'note'", "Invalid column type Text at index: 0, name: id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    TempDir dir;
    auto connection = std::move(sqlite::Connection::open(dir / "bad.db").value());
    // The columns have no declared type, so SQLite converts nothing: 5 stays an integer and 'one'
    // stays text. One exec runs both statements.
    ASSERT_TRUE(connection
                    .exec(std::string("CREATE TABLE agent_logs (id, timestamp, agent_name, "
                                      "risk_level, action_type, project_root, note, "
                                      "command, output, matched_pattern, archived_at);"
                                      "INSERT INTO agent_logs (id, timestamp, agent_name, "
                                      "risk_level, action_type) VALUES (") +
                          c.values + ")")
                    .ok());
    auto select = connection.prepare("SELECT * FROM agent_logs");
    // The statement has to stand on a row before its columns can be read.
    ASSERT_TRUE(select.value().step_row().ok());
    Result<AgentLog> log = agent_log_from_row(select.value());
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error(), c.error);
  }
}

// After an insert the row is read back, and with several threads on one store that read could pick
// up another thread's newest row. Each note names its thread and step, such as "2/17", so a mix-up
// is visible.
TEST_F(AgentLogStore, ConcurrentInsertsEachReadBackTheirOwnRow) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20;
  // One slot per thread, allocated before the threads start. Each thread writes only to its own
  // slot, so no lock is needed, and the main thread reads them after joining.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string note = std::to_string(t) + "/" + std::to_string(i);
        Result<AgentLog> stored = insert(note, {}, {});
        if (!stored.ok()) {
          // Problems are collected as text and reported together after the join, so one bad insert
          // does not end the thread's loop.
          failures[t] += stored.error() + "\n";
        } else if (stored.value().note != note) {
          failures[t] += "read back " + stored.value().note.value_or("") + " for " + note + "\n";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// ---- JSON forms ----

AgentLog sample_log() {
  // note, matched_pattern and archived_at are left absent to show how null is written, and the
  // quote in the output makes escaping necessary.
  AgentLog log;
  log.id = 7;
  log.timestamp = "2024-12-14T18:13:20.123Z";
  log.agent_name = "Claude";
  log.project_root = "/work/app";
  log.command = "ls";
  log.output = "a\"b";
  log.risk_level = "info";
  log.action_type = "shell_execute";
  return log;
}

TEST(AgentLogJson, ValueFormHasSortedKeysAndNulls) {
  // nlohmann::json keeps object members in a sorted map, so the keys come out alphabetically.
  // Absent fields appear as null and are not left out.
  EXPECT_EQ(agent_log_to_json(sample_log()).dump(),
            R"({"action_type":"shell_execute","agent_name":"Claude","archived_at":null,)"
            R"("command":"ls","id":7,"matched_pattern":null,"note":null,)"
            R"("output":"a\"b","project_root":"/work/app","risk_level":"info",)"
            R"("timestamp":"2024-12-14T18:13:20.123Z"})");
}

TEST(AgentLogJson, TextFormKeepsDeclaredOrder) {
  // The same record as above, but with id first and archived_at last; readers of the text see the
  // fields in the order of the struct.
  EXPECT_EQ(agent_log_to_event_text(sample_log()),
            R"({"id":7,"timestamp":"2024-12-14T18:13:20.123Z","agent_name":"Claude",)"
            R"("project_root":"/work/app","note":null,"command":"ls","output":"a\"b",)"
            R"("risk_level":"info","action_type":"shell_execute","matched_pattern":null,)"
            R"("archived_at":null})");
}

TEST_F(AgentLogStore, InvalidUtf8IsStoredAsSentAndShownReplaced) {
  // Neither 0xff nor 0xfe can occur anywhere in valid UTF-8, so each is a bad byte by itself.
  const std::string note = "bad \xff\xfe note";
  const std::string output = "cut \xe2\x82";  // a character cut short
  Result<AgentLog> stored = insert(note, "ls", output, RiskLevel::kInfo, std::nullopt,
                                   std::filesystem::path("/tmp/\xff"));
  ASSERT_TRUE(stored.ok()) << stored.error();
  // Nothing lost: the bytes come back as they were sent.
  EXPECT_EQ(stored.value().note, note);
  EXPECT_EQ(stored.value().output, output);
  // A project root is stored as text, so it is made valid.
  EXPECT_EQ(stored.value().project_root, "/tmp/\uFFFD");

  // dump() throws on invalid UTF-8 by default, so the replacement must already have happened when
  // the JSON value was built.
  const std::string value_text = agent_log_to_json(stored.value()).dump();
  const std::string event_text = agent_log_to_event_text(stored.value());
  for (const std::string& text : {value_text, event_text}) {
    // The parser rejects invalid UTF-8, so getting past this line shows that both texts are well
    // formed.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["note"], "bad \uFFFD\uFFFD note");
    EXPECT_EQ(parsed["output"], "cut \uFFFD\uFFFD");  // one per bad byte
  }
}

// The texts written straight from the record are the JSON library's own
// compact dump of the same record, byte for byte, for every kind of text
// a member may hold.
TEST(AgentLogJson, TextsWrittenFromTheRecordMatchTheLibrarysDump) {
  // The last rows place a special byte behind longer plain runs, not just at the start of a text.
  // They use octal escapes because these end after three digits: "\001f" is byte 1 and then "f",
  // while a hex escape would swallow the "f" as well. The NUL is added as a character, since a
  // literal converted to std::string would stop there.
  const std::string texts[] = {
      "",
      "plain ascii / slash",
      "quote \" backslash \\ and both \\\"",
      std::string("control \b\f\n\r\t \x01\x1f \x7f nul ") + '\0' + " end",
      "multi-byte \u00e9 \u20ac \U0001F600 and U+FFFD itself \uFFFD",
      "bad bytes \xff\xfe, a cut character \xe2\x82, a lone continuation \x80",
      "overlong \xc0\xaf and a surrogate \xed\xa0\x80",
      "\xe2\x82",  // ends inside a character
      "0123456789abcdef\"0123456789abcdef\\0123456789abcde\001f0123456\xc3\251789",
      "01234567\37701234567\03701234567\1770123456789abcdef",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    AgentLog log = sample_log();
    log.note = text;
    log.command = text;
    log.output = text;
    log.agent_name = text;
    log.matched_pattern = text;
    std::string value;
    // The function appends to its argument, so `value` has to start out empty for the comparison
    // to hold.
    append_agent_log_value_text(value, log);
    EXPECT_EQ(value, agent_log_to_json(log).dump());

    // The parsed object has the sorted order of the dump. ordered_json keeps the order of
    // insertion, so copying the members one by one into `declared` produces the declared order.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(agent_log_to_json(log).dump());
    nlohmann::ordered_json declared = nlohmann::ordered_json::object();
    // This list is the expected order of the event text. A new field in the record has to be added
    // here at its place, or the comparison fails.
    for (const char* name :
         {"id", "timestamp", "agent_name", "project_root", "note", "command", "output",
          "risk_level", "action_type", "matched_pattern", "archived_at"}) {
      declared[name] = ordered[name];
    }
    EXPECT_EQ(agent_log_to_event_text(log), declared.dump());
  }
}

}  // namespace
}  // namespace quillfen
