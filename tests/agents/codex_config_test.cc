// The MCP server section of the Codex CLI's config.toml.
#include "agents/codex_config.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

const std::string kSection = codex_mcp_section(43118);
const std::string kUrlLine = "url = \"http://127.0.0.1:43118/mcp\"";

struct MergeCase {
  const char* name;
  std::string existing;
  std::string expected;  // when changed
  bool changed;
};

TEST(CodexConfig, SectionText) {
  EXPECT_EQ(codex_mcp_section(43117),
            "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"");
}

// Only the url line of the section is written; every other byte stays.
TEST(CodexConfig, WritesOnlyTheUrlLineOfItsSection) {
  const std::string url = kUrlLine;
  const std::string ours = kSection + "\n";
  const MergeCase cases[] = {
      {"empty file", "", ours + "\n", true},
      {"appended after other tables, trailing blanks kept",
       "model = \"x\"\n[tui]\nnotify = true\n \n\n",
       "model = \"x\"\n[tui]\nnotify = true\n \n\n" + ours + "\n", true},
      {"appended to a file without a final newline", "a = 1", "a = 1\n\n" + ours + "\n", true},
      {"appended in the file's CRLF line breaks", "a = 1\r\n",
       "a = 1\r\n\r\n[mcp_servers.quillfen]\r\n" + url + "\r\n\r\n", true},
      {"old port replaced in place, CRLF kept",
       "a = 1\r\n[mcp_servers.quillfen]\r\nurl = \"http://127.0.0.1:43117/mcp\"\r\n[other]\r\nb = 2",
       "a = 1\r\n[mcp_servers.quillfen]\r\n" + url + "\r\n[other]\r\nb = 2", true},
      {"current url with a trailing comment, in another string form",
       "[mcp_servers.quillfen]\nurl = 'http://127.0.0.1:43118/mcp'  # ours\n", "", false},
      {"current section at the end without a final newline", kSection, "", false},
      {"a header right after a current section", ours + "[x]\ny = 1\n", "", false},
      {"other keys and comments of the section stay",
       "[mcp_servers.quillfen]  # mine\n# note\nenabled = false\n  url = \"old\" # old\n"
       "tool_timeout_sec = 5\nbearer_token_env_var = \"T\"\n\n# next\n\n[x]\n",
       "[mcp_servers.quillfen]  # mine\n# note\nenabled = false\n  " + url +
           "\ntool_timeout_sec = 5\nbearer_token_env_var = \"T\"\n\n# next\n\n[x]\n",
       true},
      {"a missing url line goes under the header", "[mcp_servers.quillfen]\r\nenabled = false\r\n",
       "[mcp_servers.quillfen]\r\n" + url + "\r\nenabled = false\r\n", true},
      {"a header at the end without a newline", "[mcp_servers.quillfen]",
       "[mcp_servers.quillfen]\n" + url + "\n", true},
      {"comments before the next header and at the end stay",
       "[mcp_servers.quillfen]\nurl = \"old\"\n# about x\n\n[x]\nurl = \"theirs\"\n# end\n\n",
       "[mcp_servers.quillfen]\n" + url + "\n# about x\n\n[x]\nurl = \"theirs\"\n# end\n\n", true},
      {"a url in a comment or another table is not ours",
       "[mcp_servers.quillfen]\nenabled = true\n# url = \"x\"\n[x]\nurl = \"theirs\"\n",
       "[mcp_servers.quillfen]\n" + url +
           "\nenabled = true\n# url = \"x\"\n[x]\nurl = \"theirs\"\n",
       true},
      {"a url line inside a multi-line string is not ours",
       "[mcp_servers.quillfen]\nnote = \"\"\"\nurl = \"x\"\n\"\"\"\n",
       "[mcp_servers.quillfen]\n" + url + "\nnote = \"\"\"\nurl = \"x\"\n\"\"\"\n", true},
      {"only the first section is considered", ours + "\n[mcp_servers.quillfen]\nurl = \"old\"\n",
       "", false},
      // A header TOML reads as the same table, written another way, is the
      // section: appending a second one would make the file invalid.
      {"header with a comment and quoted key",
       "[ mcp_servers . \"quillfen\" ]  # added by hand\nurl = \"old\"\n",
       "[ mcp_servers . \"quillfen\" ]  # added by hand\n" + url + "\n", true},
      {"other servers are not ours",
       "[mcp_servers.quillfen2]\nurl = \"a\"\n[mcp_servers.quillfen.tools.x]\nK = \"v\"\n",
       "[mcp_servers.quillfen2]\nurl = \"a\"\n[mcp_servers.quillfen.tools.x]\nK = \"v\"\n\n" +
           ours + "\n",
       true},
      // Lines inside multi-line strings and arrays are not headers.
      {"bracket lines inside strings and arrays",
       "[mcp_servers.quillfen]\nargs = [\n  [\"a\"],\n]\nnote = \"\"\"\n[not a header]\n\"\"\"\n"
       "lit = '''\n[x]'''\n[next]\n",
       "[mcp_servers.quillfen]\n" + url +
           "\nargs = [\n  [\"a\"],\n]\nnote = \"\"\"\n[not a header]\n\"\"\"\nlit = '''\n[x]'''\n"
           "[next]\n",
       true},
      {"byte order mark before the header stays",
       "\xEF\xBB\xBF[mcp_servers.quillfen]\nurl = \"old\"\n\n[x]\n",
       "\xEF\xBB\xBF[mcp_servers.quillfen]\n" + url + "\n\n[x]\n", true},
      {"our header inside a multi-line string is not the section",
       "doc = '''\n[mcp_servers.quillfen]\n'''\n",
       "doc = '''\n[mcp_servers.quillfen]\n'''\n\n" + ours + "\n", true},
  };
  for (const MergeCase& c : cases) {
    MergedText merged = merge_codex_mcp_section(c.existing, 43118);
    EXPECT_EQ(merged.text, c.changed ? c.expected : c.existing) << c.name;
    EXPECT_EQ(merged.changed, c.changed) << c.name;
    // Once merged, the section is current.
    EXPECT_FALSE(merge_codex_mcp_section(merged.text, 43118).changed) << c.name;
  }
}

// The comment lines after the section are kept however many there are.
TEST(CodexConfig, AnyNumberOfCommentLinesAfterTheSectionStays) {
  std::string comments;
  for (int i = 0; i < 20000; ++i) comments += "# line " + std::to_string(i) + "\n";
  const std::string existing =
      "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n" + comments;
  MergedText merged = merge_codex_mcp_section(existing, 43118);
  ASSERT_TRUE(merged.changed);
  EXPECT_EQ(merged.text, kSection + "\n" + comments);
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
      {"made by a sub-table header", "[mcp_servers.quillfen.tools.x]\nK = \"v\"\n",
       "[mcp_servers.quillfen.tools.x]\nK = \"v\"\n\n" + ours + "\n", false},
      {"quoted header", "[mcp_servers.'quillfen']\nurl = \"old\"\n",
       "[mcp_servers.'quillfen']\n" + kUrlLine + "\n", false},
      // A url beside these makes the Codex CLI refuse the whole file.
      {"a server the Codex CLI starts, with an env sub-table",
       "[mcp_servers.quillfen]\ncommand = \"q\"\nargs = [\"a\"]\n\n[mcp_servers.quillfen.env]\nK = \"v\"\n",
       "mcp_servers.quillfen holds command, args, env, which the Codex CLI does not accept beside "
       "a url",
       true},
      {"an env sub-table alone", "[mcp_servers.quillfen.env]\nK = \"v\"\n",
       "mcp_servers.quillfen holds env, which the Codex CLI does not accept beside a url", true},
      {"cwd, env_vars and a bearer token beside our url",
       ours + "cwd = \"/\"\nenv_vars = [\"A\"]\nbearer_token = \"t\"\n",
       "mcp_servers.quillfen holds env_vars, cwd, bearer_token, which the Codex CLI does not "
       "accept beside a url",
       true},
      {"our header inside a multi-line string", "doc = \"\"\"\n[mcp_servers.quillfen]\n\"\"\"\n",
       "doc = \"\"\"\n[mcp_servers.quillfen]\n\"\"\"\n\n" + ours + "\n", false},
      // Not valid TOML already: the line merge as ever.
      {"invalid file",
       "[mcp_servers]\nquillfen = { url = \"a\" }\n[mcp_servers.quillfen]\nurl = 1\n",
       "[mcp_servers]\nquillfen = { url = \"a\" }\n" + ours, false},
      // Replacing the first line of a multi-line url would break the file.
      {"url in a multi-line string",
       "[mcp_servers.quillfen]\nurl = \"\"\"\nhttp://127.0.0.1:43117/mcp\"\"\"\n",
       "the merged file would not be valid TOML", true},
  };
  for (const Case& c : cases) {
    Result<MergedText> merged = merge_codex_config(c.existing, 43118);
    ASSERT_EQ(merged.ok(), !c.refused) << c.name;
    if (c.refused) {
      EXPECT_EQ(merged.error().substr(0, c.result.size()), c.result) << c.name;
    } else {
      EXPECT_EQ(merged.value().text, c.result) << c.name;
    }
  }
}

// The TOML parser reaches undefined behaviour or an assertion on these
// texts; they are refused before it sees them, and text beyond ASCII where
// TOML allows it still merges.
TEST(CodexConfig, TextTheParserCannotTakeSafelyIsRefused) {
  const struct {
    const char* name;
    std::string existing;
    const char* cause;  // none: merged as usual
  } cases[] = {
      {"a letter beyond ASCII after a value", "a = 1 \u00e9\n",
       "a character beyond ASCII stands outside any string or comment at line 1, column 7"},
      {"U+FEDF after a value", "[x]\nb = true\uFEDF\n",
       "a value runs into a character beyond ASCII at line 2, column 5"},
      // The parser reads a number ahead to its end, over quotes.
      {"a value that runs into a string", "a = 0'''x\u00e9'''\n",
       "a value runs into a character beyond ASCII at line 1, column 5"},
      {"a header without a key", "[;",
       "a table header does not start with a key at line 1, column 1"},
      {"an array-of-tables header without a key", "a = 1\n  [[ \n",
       "a table header does not start with a key at line 2, column 3"},
      {"a date with a lone digit after it", "[x]\nd = 1979-05-27 0\n",
       "a value is followed by a blank and a lone digit at line 2, column 5"},
      {"a brace where an array's value belongs", "a = [\n  [}]]\n",
       "an array holds a \"}\" where a value belongs at line 2, column 4"},
      {"not UTF-8", "a = \"\xC3\"\n", "the text is not valid UTF-8 at line 1, column 6"},
      {"an escaped letter beyond ASCII", "a = \"\"\"x\\\u00e9\"\"\"\n",
       "a multi-line string escapes a character beyond ASCII at line 1, column 10"},
      {"a continued line that goes on beyond ASCII", "a = \"\"\"x\\\n   \u0436\"\"\"\n",
       "a line continued in a multi-line string goes on with a character beyond ASCII at line 2, "
       "column 4"},
      {"beyond ASCII in keys, strings and comments",
       "\xEF\xBB\xBF[projects.\"/home/jos\u00e9\"]  # caf\u00e9\n'\u0436' = '\u00e9'\n"
       "b = \"\\u00e9\u00e9\"\nc = \"\"\"\u00e9\\\n  x\"\"\"\nd = '''\u00e9'''\n[ \"\u00e9\" ]\n",
       nullptr},
  };
  for (const auto& c : cases) {
    Result<MergedText> merged = merge_codex_config(c.existing, 43118);
    EXPECT_FALSE(codex_config_ready(c.existing, 43118)) << c.name;
    if (c.cause == nullptr) {
      EXPECT_TRUE(merged.ok()) << c.name << ": " << merged.error();
      continue;
    }
    ASSERT_FALSE(merged.ok()) << c.name;
    EXPECT_EQ(merged.error(), std::string("config.toml cannot be read as TOML: ") + c.cause)
        << c.name;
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
      {"our section after the servers table", "[mcp_servers]\n" + kSection + "\n", true},
      {"our url with a comment, beside other keys",
       kSection + " # ours\nenabled = false\ntool_timeout_sec = 9\n", true},
      // The Codex CLI refuses these files, though the url is ours.
      {"our url beside an env sub-table", kSection + "\n[mcp_servers.quillfen.env]\nK = \"v\"\n",
       false},
      {"our url beside a command", kSection + "\ncommand = \"q\"\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex_config_ready(c.text, 43118), c.ready) << c.name;
  }
}

}  // namespace
}  // namespace quillfen
