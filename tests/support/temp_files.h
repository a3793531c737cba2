// Fixtures shared by the tests that touch files: a temporary folder removed at the
// end of the test, and an environment variable set for one test's duration.
#ifndef QUILLFEN_TESTS_SUPPORT_TEMP_FILES_H
#define QUILLFEN_TESTS_SUPPORT_TEMP_FILES_H

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen::testing {

// One counter of a process's or thread's I/O file in /proc ("rchar:" for
// the bytes read, "syscw:" for the write calls), 0 when it cannot be read.
inline std::uint64_t io_counter(const std::filesystem::path& io_file, std::string_view key) {
  std::ifstream io(io_file);
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// Takes the search index out of a file, which is then like one written
// before the index existed.
inline constexpr const char* kDropSearchIndex =
    "DROP TRIGGER agent_logs_search_insert; DROP TRIGGER agent_logs_search_delete;"
    "DROP TRIGGER agent_logs_search_update; DROP TABLE agent_logs_search;"
    "DROP TABLE agent_logs_search_large; DROP TABLE agent_logs_search_marks;"
    "DROP TRIGGER agent_logs_search_slices_delete; DROP TRIGGER agent_logs_search_slices_update;"
    "DROP TABLE agent_logs_search_slices; DROP TABLE agent_logs_search_slice_list;"
    "DROP TABLE agent_logs_search_sliced; DROP TABLE agent_logs_search_slicing";

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable and puts the old state back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_SUPPORT_TEMP_FILES_H
