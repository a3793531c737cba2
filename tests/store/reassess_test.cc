/*
 * Stores log rows with known levels and labels, runs the label pass over them and compares what
 * the file holds afterwards. Rows are written and read back through short-lived connections of
 * their own, while the pass works through the open store. The store has to be opened first,
 * because the inserts count on agent_logs being there. A separate test drops that table and
 * expects the pass to hand back the error.
 */
#include "store/reassess.h"

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

// One case: the columns to insert and the label wanted after the pass. No level is expected
// separately, since the stored one must survive.
struct StoredRow {
  std::optional<std::string> command;
  std::string risk_level;
  std::string action_type;
  std::optional<std::string> matched_pattern;  // as stored before the start
  std::optional<std::string> expected;         // label after the start
};

class Reassess : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(db_path());
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
  }
  std::filesystem::path db_path() const { return dir_ / "logs.db"; }

  std::int64_t store(const StoredRow& row) {
    auto db = sqlite::Connection::open(db_path());
    auto st = db.value().prepare(
        "INSERT INTO agent_logs (agent_name, command, risk_level, action_type, matched_pattern)"
        " VALUES ('a', ?1, ?2, ?3, ?4)");
    EXPECT_TRUE(st.value().bind(1, row.command).ok());
    EXPECT_TRUE(st.value().bind(2, row.risk_level).ok());
    EXPECT_TRUE(st.value().bind(3, row.action_type).ok());
    EXPECT_TRUE(st.value().bind(4, row.matched_pattern).ok());
    EXPECT_TRUE(st.value().run().ok());
    // SQLite keeps the last rowid per connection, so it has to be asked of the one that did the
    // insert.
    return db.value().last_insert_rowid();
  }

  std::pair<std::optional<std::string>, std::string> label_and_level(std::int64_t id) {
    auto db = sqlite::Connection::open(db_path());
    auto st =
        db.value().prepare("SELECT matched_pattern, risk_level FROM agent_logs WHERE id = ?1");
    EXPECT_TRUE(st.value().bind(1, id).ok());
    EXPECT_TRUE(st.value().step_row().ok());
    return {st.value().column_optional_text("matched_pattern").value(),
            st.value().column_text("risk_level").value()};
  }

  testing::TempDir dir_;
  // Declared after dir_ and so destroyed before it: the fixture drops its hold on the store while
  // the directory object still exists.
  std::shared_ptr<LogStore> store_;
};

TEST_F(Reassess, LabelsUnlabelledCriticalAndWarningRowsOnly) {
  const std::string guarded_delete =
      "$t = Resolve-Path 'dist'; if ($t.Path.StartsWith((Resolve-Path '.').Path)) "
      "{ Remove-Item -Recurse -Force $t }";
  // Blanks and case in a level do not matter: ' Critical ' is labelled too. A label of three
  // blanks counts as missing, while 'kept label' stays. Where no rule fits, as with 'ls', the
  // label is 'manual risk override'; the write_file command gets it too, although its action type
  // says read_file.
  const std::vector<StoredRow> rows = {
      {std::nullopt, "critical", "note", std::nullopt, "manual risk override"},
      {"rm -rf build", "warning", "shell_execute", std::nullopt, "rm -rf"},
      {"read_file: C:\\Users\\Bob\\.ssh\\id_rsa reason: audit", "critical", "READ_FILE",
       std::nullopt, "read .ssh"},
      {"write_file: C:\\Users\\Bob\\.ssh\\id_rsa", "critical", "read_file", std::nullopt,
       "manual risk override"},
      {"Read_File: cat ~/.ssh/id_rsa", "critical", "read_file", std::nullopt, "read .ssh"},
      {"ls", " Critical ", "shell_execute", std::nullopt, "manual risk override"},
      {"rm -rf x", "warning", "shell_execute", "   ", "rm -rf"},
      {"rm -rf x", "warning", "shell_execute", "kept label", "kept label"},
      {"rm -rf x", "info", "shell_execute", std::nullopt, std::nullopt},
      {"rm -rf x", "safe", "shell_execute", std::nullopt, std::nullopt},
      {guarded_delete, "critical", "shell_execute", std::nullopt, "delete generated artifact"},
      {"read_file: /srv/quillfen/notes.txt", "warning", "read_file", std::nullopt,
       "manual risk override"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(store(row));

  ASSERT_TRUE(reassess_stored_logs(*store_, std::string_view("/srv/quillfen")).ok());

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto [label, level] = label_and_level(ids[i]);
    EXPECT_EQ(label, rows[i].expected) << "row " << i << ": " << rows[i].command.value_or("NULL");
    // Compared as raw text, so ' Critical ' must keep its blanks and capital.
    EXPECT_EQ(level, rows[i].risk_level) << "the level never changes";
  }
  // A second start finds nothing left to do.
  ASSERT_TRUE(reassess_stored_logs(*store_, std::string_view("/srv/quillfen")).ok());
}

TEST(ReassessErrors, StorageErrorsArePassedOn) {
  testing::TempDir dir;
  // The table dropped under the store: the query cannot be prepared.
  Result<std::shared_ptr<LogStore>> store = LogStore::open(dir / "logs.db");
  ASSERT_TRUE(store.ok()) << store.error();
  {
    auto db = sqlite::Connection::open(dir / "logs.db");
    ASSERT_TRUE(db.value().exec("DROP TABLE agent_logs").ok());
  }
  const auto status = reassess_stored_logs(*store.value(), std::nullopt);
  ASSERT_FALSE(status.ok());
  // SQLite's own wording, so the pass must return the message without adding to it.
  EXPECT_EQ(status.error(), "no such table: agent_logs");
}

}  // namespace
}  // namespace quillfen
