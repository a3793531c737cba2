// The start-at-login entry: its Exec quoting, its text, and writing and
// removing it.
#include "app/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillfen {
namespace {

namespace fs = std::filesystem;

// Checks the start-at-login entry from the inside out: the quoting of one Exec argument, the text
// built around it, the writing and removal of the file, and the path it is kept at. The write test
// compares the file with the text builder's own output, so the first two tests are what pin the
// actual characters. It works below a temporary folder named after the process id, while the path
// test changes an environment variable and puts it back.
TEST(Autostart, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
  struct Case {
    const char* argument;
    // These are raw literals, so count the backslashes: a quote, dollar sign or backtick gains two
    // and a backslash becomes four, because Exec quoting and the entry's general string escaping
    // both apply. A newline becomes one backslash and an n.
    const char* written;
  } cases[] = {
      {"/usr/bin/quillfen", R"("/usr/bin/quillfen")"},
      {"/opt/My Apps/quillfen", R"("/opt/My Apps/quillfen")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/50%/q", R"("/50%%/q")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

TEST(Autostart, EntryStartsTheExecutableInTheBackground) {
  std::string text = autostart_entry_text("/opt/Quill fen/quillfen");
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Quillfen\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Quill fen/quillfen\" --background\n"), std::string::npos);
}

TEST(Autostart, WritesReplacesAndRemovesTheEntry) {
  fs::path dir = fs::temp_directory_path() / ("quillfen-autostart-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::path entry = dir / "autostart" / "quillfen.desktop";
  std::string exe = "/usr/bin/quillfen";
  // Captures exe by reference, so the later assignment to exe changes what the next sync is given.
  auto executable = [&]() -> Result<std::string> { return exe; };

  EXPECT_TRUE(sync_autostart_entry_at(entry, false, executable).ok()) << "no folder yet";
  EXPECT_TRUE(sync_autostart_entry_at(entry, true, executable).ok());
  EXPECT_TRUE(sync_autostart_entry_at(entry, true, executable).ok());
  exe = "/opt/moved/quillfen";
  EXPECT_TRUE(sync_autostart_entry_at(entry, true, executable).ok());
  std::ifstream in(entry);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), autostart_entry_text("/opt/moved/quillfen"));
  // Counts the folder's entries; a leftover beside the entry would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()), 1)
      << "no temporary file left";

  EXPECT_TRUE(sync_autostart_entry_at(entry, false, executable).ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(sync_autostart_entry_at(entry, false, executable).ok()) << "removing twice";

  auto no_exe = []() -> Result<std::string> {
    return fail("Failed to get current executable path: No such file (os error 2)");
  };
  EXPECT_EQ(sync_autostart_entry_at(entry, true, no_exe).error(),
            "Failed to get current executable path: No such file (os error 2)");
  fs::remove_all(dir);
}

TEST(Autostart, EntryLivesInTheConfigurationFolder) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(autostart_entry_path().value(), fs::path("/tmp/cfg/autostart/quillfen.desktop"));
  if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quillfen
