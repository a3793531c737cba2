// A test's own home and configuration folders (so settings.json and
// logs.db are its own), and a look into logs.db.
#ifndef QUILLFEN_TESTS_ANALYSIS_HOME_FIXTURE_H
#define QUILLFEN_TESTS_ANALYSIS_HOME_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_files.h"

namespace quillfen::testing {

class HomeFixture : public ::testing::Test {
 protected:
  std::filesystem::path logs_db() const { return dir_ / "home" / ".quillfen" / "logs.db"; }

  // Every row of a query, each column as text ("NULL" for null); none while
  // there is no logs.db.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    if (!std::filesystem::exists(logs_db())) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open(logs_db().c_str(), &db) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open logs.db";
      sqlite3_close(db);
      return out;
    }
    char* error = nullptr;
    sqlite3_exec(
        db, sql.c_str(),
        [](void* rows, int n, char** values, char**) {
          std::vector<std::string> row;
          for (int i = 0; i < n; ++i) row.push_back(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::vector<std::string>>*>(rows)->push_back(row);
          return 0;
        },
        &out, &error);
    if (error != nullptr) {
      ADD_FAILURE() << error;
      sqlite3_free(error);
    }
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_ANALYSIS_HOME_FIXTURE_H
