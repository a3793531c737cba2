// The MCP server section of the Codex CLI's config.toml.
#include "agents/codex_config.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

const std::string kSection = codex_mcp_section(43118);

struct MergeCase {
  const char* name;
  std::string existing;
  std::string expected;
  bool changed;
};

TEST(CodexConfig, SectionText) {
  EXPECT_EQ(codex_mcp_section(43117), "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"");
}

TEST(CodexConfig, MergesOnlyItsSection) {
  const std::string ours = kSection + "\n";
  const MergeCase cases[] = {
      {"empty file", "", ours + "\n", true},
      {"appended after other tables", "model = \"x\"\n[tui]\nnotify = true\n \n\n",
       "model = \"x\"\n[tui]\nnotify = true\n\n" + ours + "\n", true},
      {"old port replaced in place, other bytes kept",
       "a = 1\r\n[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n\n[other]\r\nb = 2",
       "a = 1\r\n" + ours + "\n[other]\r\nb = 2", true},
      {"current section before a header after a blank line",
       "[mcp_servers.quillfen]\r\nurl = \"http://127.0.0.1:43118/mcp\"\r\n\r\n[x]\r\n",
       "[mcp_servers.quillfen]\r\nurl = \"http://127.0.0.1:43118/mcp\"\r\n\r\n[x]\r\n", false},
      {"current section at the end without a final newline", kSection, ours, false},
      {"a header right after the section gets a blank line", ours + "[x]\ny = 1\n",
       ours + "\n[x]\ny = 1\n", true},
      {"further keys in the section are dropped",
       ours + "enabled = true\n# note\n\n[[profiles]]\n", ours + "\n[[profiles]]\n", true},
      {"section running to the end ends with one newline",
       "[mcp_servers.quillfen]\nurl = \"old\"\n\n\n", ours, true},
      {"only the first section is considered",
       ours + "\n[mcp_servers.quillfen]\nurl = \"old\"\n",
       ours + "\n[mcp_servers.quillfen]\nurl = \"old\"\n", false},
      // A header TOML reads as the same table, written another way, is the
      // section: appending a second one would make the file invalid.
      {"header with a comment and quoted key",
       "[ mcp_servers . \"quillfen\" ]  # added by hand\nurl = \"old\"\n", ours, true},
      {"other servers are not ours",
       "[mcp_servers.quillfen2]\nurl = \"a\"\n[mcp_servers.quillfen.env]\nK = \"v\"\n",
       "[mcp_servers.quillfen2]\nurl = \"a\"\n[mcp_servers.quillfen.env]\nK = \"v\"\n\n" + ours +
           "\n",
       true},
      // Lines inside multi-line strings and arrays are not headers.
      {"bracket lines inside strings and arrays",
       ours + "args = [\n  [\"a\"],\n]\nnote = \"\"\"\n[not a header]\n\"\"\"\nlit = '''\n[x]'''\n[next]\n",
       ours + "\n[next]\n", true},
      {"byte order mark before the header stays",
       "\xEF\xBB\xBF[mcp_servers.quillfen]\nurl = \"old\"\n\n[x]\n",
       "\xEF\xBB\xBF" + ours + "\n[x]\n", true},
      {"our header inside a multi-line string is not the section",
       "doc = '''\n[mcp_servers.quillfen]\n'''\n",
       "doc = '''\n[mcp_servers.quillfen]\n'''\n\n" + ours + "\n", true},
  };
  for (const MergeCase& c : cases) {
    MergedText merged = merge_codex_mcp_section(c.existing, kSection);
    if (c.changed) {
      EXPECT_EQ(merged.text, c.expected) << c.name;
    }
    EXPECT_EQ(merged.changed, c.changed) << c.name;
    // Once merged, the section is current.
    EXPECT_FALSE(merge_codex_mcp_section(merged.text, kSection).changed) << c.name;
  }
}

// The merge judged by a TOML parser: a valid file that defines the server
// other than by its table header is refused (appending the header would
// define it twice, and the Codex CLI would not start); other files get the
// line merge, which keeps them valid.
TEST(CodexConfig, RefusesToBreakAValidFile) {
  const std::string ours = kSection + "\n";
  struct Case {
    const char* name;
    std::string existing;
    std::string result;  // the merged text, or the refusal's cause
    bool refused;
  };
  const Case cases[] = {
      {"inline table", "[mcp_servers]\nquillfen = { url = \"http://127.0.0.1:43118/mcp\" }\n",
       "mcp_servers.quillfen is already defined as an inline table at line 2", true},
      {"dotted keys at the top", "model = \"o3\"\nmcp_servers.quillfen.url = \"http://x/mcp\"\n",
       "mcp_servers.quillfen is already defined by dotted keys at line 2", true},
      {"dotted keys in the servers table",
       "[mcp_servers]\nother.url = \"a\"\nquillfen.command = \"q\"\n",
       "mcp_servers.quillfen is already defined by dotted keys at line 3", true},
      {"array of tables", "[[mcp_servers.quillfen]]\nurl = \"a\"\n",
       "mcp_servers.quillfen is already defined as an array of tables at line 1", true},
      {"plain value", "[mcp_servers]\nquillfen = \"on\"\n",
       "mcp_servers.quillfen is already defined as a value at line 2", true},
      {"made by a sub-table header", "[mcp_servers.quillfen.env]\nK = \"v\"\n",
       "[mcp_servers.quillfen.env]\nK = \"v\"\n\n" + ours + "\n", false},
      {"quoted header", "[mcp_servers.'quillfen']\nurl = \"old\"\n", ours, false},
      {"our header inside a multi-line string",
       "doc = \"\"\"\n[mcp_servers.quillfen]\n\"\"\"\n",
       "doc = \"\"\"\n[mcp_servers.quillfen]\n\"\"\"\n\n" + ours + "\n", false},
      // Not valid TOML already: the line merge as ever.
      {"invalid file", "[mcp_servers]\nquillfen = { url = \"a\" }\n[mcp_servers.quillfen]\nurl = 1\n",
       "[mcp_servers]\nquillfen = { url = \"a\" }\n" + ours, false},
  };
  for (const Case& c : cases) {
    Result<MergedText> merged = merge_codex_config(c.existing, 43118);
    ASSERT_EQ(merged.ok(), !c.refused) << c.name;
    EXPECT_EQ(c.refused ? merged.error() : merged.value().text, c.result) << c.name;
  }
}

TEST(CodexConfig, ReadyOnlyWhenTheParsedUrlIsOurs) {
  const struct {
    const char* name;
    std::string text;
    bool ready;
  } cases[] = {
      {"our section", kSection + "\n", true},
      {"another port", codex_mcp_section(43117) + "\n", false},
      {"inline table with our url",
       "[mcp_servers]\nquillfen = { url = \"http://127.0.0.1:43118/mcp\" }\n", false},
      // The lines look current, but the file does not load.
      {"current section in an invalid file", kSection + "\n\n[x]\ny = \n", false},
      {"our section after the servers table",
       "[mcp_servers]\n" + kSection + "\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_config_ready(c.text, 43118), c.ready) << c.name;
  }
}

}  // namespace
}  // namespace quillfen
