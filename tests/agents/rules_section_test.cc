// Merging the logging-rules section into an agent's instruction file.
#include "agents/rules_section.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "agent_test_support.h"

namespace quillfen {
namespace {

// Both texts start with a heading that the merge recognises, so switching between them replaces a
// section in place instead of appending one. Each ends in one line break, which lets the cases
// below build larger files by plain concatenation.
const std::string kEnglish = "## Quillfen Logging Rules\n- Call `log_note`.\n";
const std::string kJapanese = "## Quillfen ログ記録ルール\n- `log_note` を呼ぶ。\n";

// The flag and the text are checked separately because they can disagree: with an equal section in
// CRLF, the returned text comes back in LF breaks and changed is still false. A caller must decide
// on the flag, not by comparing texts.
struct MergeCase {
  const char* name;
  std::string existing;
  std::string rules;
  std::string expected;
  bool changed;
};

TEST(RulesSection, MergesIntoTheFilesText) {
  // Appending and replacing treat blank lines differently. When appending, "keep this\n\n\n" loses
  // its trailing breaks and gets exactly one blank line before the trimmed rules. When replacing,
  // blank lines after the section or at the end of the text survive. In the mixed case the input
  // holds three CRLF and three bare LF breaks, and both the new section and the added final break
  // use CRLF.
  const MergeCase cases[] = {
      {"empty file", "", kEnglish, "## Quillfen Logging Rules\n- Call `log_note`.\n", true},
      {"appended after other content", "# Notes\nkeep this\n\n\n", "  " + kEnglish + "  \n",
       "# Notes\nkeep this\n\n## Quillfen Logging Rules\n- Call `log_note`.\n", true},
      {"same section with CRLF and no final newline",
       "# A\r\n\r\n## Quillfen Logging Rules\r\n- Call `log_note`.", kEnglish,
       "# A\n\n## Quillfen Logging Rules\n- Call `log_note`.\n", false},
      {"appended to a CRLF file in its line breaks", "# A\r\nkeep\r\n", kEnglish,
       "# A\r\nkeep\r\n\r\n## Quillfen Logging Rules\r\n- Call `log_note`.\r\n", true},
      {"replaced in a CRLF file in its line breaks",
       "# A\r\n## Quillfen ログ記録ルール\r\n- old\r\n## Other\r\nstays", kEnglish,
       "# A\r\n## Quillfen Logging Rules\r\n- Call `log_note`.\r\n## Other\r\nstays\r\n", true},
      // The blank line between the section and the next heading is the
      // user's spacing, not part of the section.
      {"other language replaced in place",
       "intro\n## Quillfen Logging Rules\n- old\n\n## Other\nstays\n", kJapanese,
       "intro\n## Quillfen ログ記録ルール\n- `log_note` を呼ぶ。\n\n## Other\nstays\n", true},
      {"blank lines after a final section stay", "intro\n## Quillfen Logging Rules\n- old\n\n\n",
       kEnglish, "intro\n" + kEnglish + "\n\n", true},
      {"final blank lines of the user's text stay",
       "## Quillfen Logging Rules\n- old\n## Next\ntext\n\n\n", kEnglish,
       kEnglish + "## Next\ntext\n\n\n", true},
      {"mixed line breaks outside the section stay as they are",
       "# A\r\nb\nc\r\n## Quillfen Logging Rules\r\nold\n## Next\nd", kEnglish,
       "# A\r\nb\nc\r\n## Quillfen Logging Rules\r\n- Call `log_note`.\r\n## Next\nd\r\n", true},
      {"rules with CRLF breaks are current in a file of LF breaks", kEnglish,
       "## Quillfen Logging Rules\r\n- Call `log_note`.\r\n", kEnglish, false},
      {"rules with CRLF breaks are written in the file's breaks", "intro\n",
       "## Quillfen Logging Rules\r\n- Call `log_note`.\r\n", "intro\n\n" + kEnglish, true},
      {"second section removed, first kept equal",
       kEnglish + "## Other\nx\n" + kJapanese + "## Tail\n", kEnglish,
       kEnglish + "## Other\nx\n## Tail\n", true},
      {"second section removed, first replaced", kJapanese + "mid\n" + kEnglish, kEnglish, kEnglish,
       true},
      {"sub-heading belongs to the section",
       "## Quillfen Logging Rules\n### Old part\nold\n## Next\n", kEnglish, kEnglish + "## Next\n",
       true},
      {"indented headings count", "  ## Quillfen Logging Rules\nold\n   ## Next\n", kEnglish,
       kEnglish + "   ## Next\n", true},
      // A level-one heading after the section starts the user's own text:
      // it is not swallowed when the rules change.
      {"level-one heading ends the section",
       "## Quillfen Logging Rules\nold\n# My own notes\nmine\n", kEnglish,
       kEnglish + "# My own notes\nmine\n", true},
      {"rules without a heading are appended each time", "no heading\n", "no heading",
       "no heading\n\nno heading\n", true},
  };
  for (const MergeCase& c : cases) {
    MergedText merged = merge_rules_section(c.existing, c.rules);
    EXPECT_EQ(merged.text, c.expected) << c.name;
    EXPECT_EQ(merged.changed, c.changed) << c.name;
  }
}

// Only surrounding whitespace is forgiven: one more # makes a different heading. A level-one
// heading is not a section heading here although it does end a section in a merge, so the merge
// cannot rely on is_section_heading alone to find the end.
TEST(RulesSection, HeadingsAreRecognisedAfterTrimming) {
  EXPECT_TRUE(is_rules_heading(" ## Quillfen Logging Rules \t"));
  EXPECT_TRUE(is_rules_heading("## Quillfen ログ記録ルール"));
  EXPECT_FALSE(is_rules_heading("### Quillfen Logging Rules"));
  EXPECT_TRUE(is_section_heading("  ## x"));
  EXPECT_FALSE(is_section_heading("### x"));
  EXPECT_FALSE(is_section_heading("# x"));
  // A block of nothing but whitespace adds neither text nor a separating blank line, so rules
  // joined to an empty file start at its first byte.
  EXPECT_EQ(join_text_blocks(" \n\t", "  r  "), "r\n");
}

TEST(RulesFile, WritesOnlyWhenTheRulesChange) {
  testing::TempDir dir;
  // The folder "new" does not exist yet, so the write has to create it. Before that, a missing
  // file simply counts as not current.
  const auto path = dir.path() / "new" / "CLAUDE.md";
  EXPECT_FALSE(rules_file_is_current(path, kEnglish));

  Result<bool> first = write_rules_file(path, kEnglish);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value());
  EXPECT_EQ(testing::read_file(path), kEnglish);
  EXPECT_TRUE(rules_file_is_current(path, kEnglish));

  // An equal section is not written again, even with other line endings.
  testing::write_file(path, "## Quillfen Logging Rules\r\n- Call `log_note`.");
  // The CRLF bytes are read back below because the flag alone would not show a rewrite: the merged
  // text for this input has LF breaks and a final newline, so writing it would alter the file.
  Result<bool> second = write_rules_file(path, kEnglish);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value());
  EXPECT_EQ(testing::read_file(path), "## Quillfen Logging Rules\r\n- Call `log_note`.");
  EXPECT_TRUE(rules_file_is_current(path, kEnglish));
  // Being current means holding these very rules. A recognised section in the other language is
  // not enough.
  EXPECT_FALSE(rules_file_is_current(path, kJapanese));
}

TEST(RulesFile, AFileThatCannotBeReadIsReportedAndKept) {
  testing::TempDir dir;
  const auto broken = dir.path() / "AGENTS.md";
  // The bytes 0xff and 0xfe never occur in UTF-8, so the text is refused at the read step. Merging
  // it anyway could damage notes that cannot be decoded.
  testing::write_file(broken, "notes \xff\xfe in another encoding\n");
  Result<bool> written = write_rules_file(broken, kEnglish);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Failed to read AGENTS.md: not valid UTF-8 text");
  EXPECT_EQ(testing::read_file(broken), "notes \xff\xfe in another encoding\n");
  EXPECT_FALSE(rules_file_is_current(broken, kEnglish));

  const auto folder = dir.path() / "CLAUDE.md";
  std::filesystem::create_directory(folder);
  Result<bool> on_folder = write_rules_file(folder, kEnglish);
  ASSERT_FALSE(on_folder.ok());
  // Searching with rfind from position 0 matches only at the start, which makes this a prefix
  // test. The rest of the message comes from the system and is not pinned down.
  EXPECT_EQ(on_folder.error().rfind("Failed to read CLAUDE.md: ", 0), 0u) << on_folder.error();
}

TEST(RulesFile, AFolderThatCannotBeMadeIsReported) {
  testing::TempDir dir;
  // A dangling link where the folder should be: the file is missing, but
  // its folder cannot be made.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "project");
  // Reading finds no file, which is not an error, so the call goes on to make the folder and fails
  // there. That is why the message names the folder step and not the read.
  Result<bool> no_dir = write_rules_file(dir.path() / "project" / "sub" / "AGENTS.md", kEnglish);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().rfind("Failed to create project dir: ", 0), 0u) << no_dir.error();
}

TEST(RulesFile, AFolderThatCannotBeWrittenIsReported) {
  testing::TempDir dir;
  // Root may write into a folder whatever its mode, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const auto locked = dir.path() / "locked";
  // Mode 0555 still allows listing and entering the folder. The file can therefore be looked up
  // and found missing, and only creating it fails.
  std::filesystem::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  Result<bool> denied = write_rules_file(locked / "CLAUDE.md", kEnglish);
  ::chmod(locked.c_str(), 0755);
  // The mode is put back before this check because a failed ASSERT returns from the test at once
  // and would leave the folder locked.
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().rfind("Failed to write CLAUDE.md: ", 0), 0u) << denied.error();
}

TEST(AgentFile, ReplacingKeepsPermissionsAndLinks) {
  testing::TempDir dir;
  // The real file lives in another folder than its link, so a write that replaced the link itself
  // would show up as a plain file at the link's path.
  const auto real = dir.path() / "dotfiles" / "CLAUDE.md";
  std::filesystem::create_directories(real.parent_path());
  testing::write_file(real, "# Mine\n");
  ::chmod(real.c_str(), 0600);
  const auto link = dir.path() / "CLAUDE.md";
  std::filesystem::create_symlink(real, link);

  Result<bool> written = write_rules_file(link, kEnglish);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(real), "# Mine\n\n" + kEnglish);
  // A file swapped in for the old one does not inherit its mode, so 0600 has to be carried over.
  // Masking with 0777 drops the file-type bits that st_mode also holds.
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace quillfen
