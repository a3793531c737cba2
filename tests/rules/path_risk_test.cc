/*
 * Each test feeds a table of path spellings to a path function and compares the result with a
 * fixed expectation. No test creates a file, so the tables describe how paths read as text. The
 * early tests pin down the text steps: quotes, normal form, absoluteness, containment and joining
 * to a root. The later ones pin down verdicts built on such readings, so their rows mix
 * separators, letter case and quotes. The tests share no mutable state and can run in any order.
 */
#include "rules/path_risk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillfen {
namespace {

// Having no root differs from having the root "/": "/etc/hosts" is outside a workspace without a
// root, but inside one rooted at "/".
constexpr std::nullopt_t kNoRoot = std::nullopt;

// Blanks around the quotes go, including U+00A0 and U+3000, but blanks within them stay: "' a '"
// gives " a ". Nested quotes come off layer by layer, while the one in the middle of "a'b" is part
// of the name.
TEST(PathText, StripPathQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"  'a b'  ", "a b"}, {"\"'`x`'\"", "x"}, {"' a '", " a "}, {"\u00A0\"x\"\u3000", "x"},
      {"a'b", "a'b"},       {"''", ""},         {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_path_quotes(in), out) << in;
}

// The root "/" and empty text share the normal form "", so callers that must tell them apart have
// to look at the original text. Parent segments cancel what precedes them: in "a/../../b" the
// first removes "a" and the second has nothing left, which gives "../b". After a drive or a
// leading slash the surplus is dropped instead, so "c:/../../x" gives "c:/x".
TEST(PathText, NormalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\Bob\\Proj\\", "c:/users/bob/proj"},
      {"C:\\", "c:"},
      {"C:", "c:"},
      {"C:foo\\bar", "c:/foo/bar"},
      {"\\\\?\\C:\\X", "c:/x"},
      {"\\\\?\\\\\\?\\C:\\X", "c:/x"},
      {"\\\\server\\share\\x", "/server/share/x"},
      {"/", ""},
      {"//\\ ", ""},
      {" '/' ", ""},
      {"", ""},
      {"/../etc/hosts", "/etc/hosts"},
      {"c:/../../x", "c:/x"},
      {"./src/../.env", ".env"},
      {"a/../../b", "../b"},
      {"../../a/./b/", "../../a/b"},
      {"a/..", ""},
      {"~/.ssh/id_rsa", "~/.ssh/id_rsa"},
      {"'D:/My Docs/a.txt'", "d:/my docs/a.txt"},
      {"SRC//Main.RS", "src/main.rs"},
      {"/HOME/\u00C9T\u00C9", "/home/\u00C9t\u00C9"},  // only ASCII letters fold
      {"c:\u00E9", "c:/\u00E9"},                       // like c:foo
      {"\xff\\x", "\xff/x"},                           // ill-formed bytes pass through
      // A normal form is its own normal form: blanks inside quotes, and
      // those that the segment clean-up brings to an end, are trimmed, and a
      // drive that it brings to the start counts.
      {"' a '", "a"},
      {"\\\\?\\ 'a'", "a"},
      {"a/ /", "a"},
      {"/a /b/.. ", "/a"},
      {"./ '/x", "x"},
      {"./c:x", "c:/x"},
      {"./ c:../y", "c:/y"},
      {"a/../c:/x", "c:/x"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(normalize_path_text(in), out) << in;
    // A second pass must change nothing. For "./c:x", merely dropping "./" would leave "c:x",
    // which the next call would turn into "c:/x".
    EXPECT_EQ(normalize_path_text(out), out) << out;
  }
}

TEST(PathText, AbsoluteAndClimbing) {
  // Absoluteness depends on the spelling before normalization: "c:x" is not absolute, although its
  // normal form "c:/x" would be. A single leading backslash does not count, but a pair does.
  const std::pair<const char*, bool> absolute[] = {
      {"c:\\x", true}, {"Z:/x", true},   {"/etc", true}, {"\\\\host\\s", true},
      {"/", true},     {"\\x", false},   {"c:x", false}, {"c:", false},
      {"1:/x", false}, {"src/a", false}, {"~/x", false}, {"", false},
  };
  for (const auto& [text, expected] : absolute)
    EXPECT_EQ(is_absolute_path_text(text), expected) << text;

  // Only a parent segment that survives cancelling counts. "a/../b" stays below its start,
  // "a/../../b" climbs one level above it, and in "/../x" the root absorbs the climb.
  const std::pair<const char*, bool> climbing[] = {
      {"a/../b", false}, {"../b", true}, {"a/../../b", true}, {"..", true},
      {"/../x", false},  {"...", false}, {"..\\x", true},     {"'../x'", true},
  };
  for (const auto& [text, expected] : climbing)
    EXPECT_EQ(has_parent_dir_segment(text), expected) << text;
}

TEST(PathText, Within) {
  EXPECT_TRUE(path_within("c:/proj", "c:/proj"));
  EXPECT_TRUE(path_within("c:/proj/a", "c:/proj"));
  // A shared text prefix is not enough: after "c:/proj" the next character must be a slash or the
  // end, and here it is "2".
  EXPECT_FALSE(path_within("c:/proj2", "c:/proj"));
  EXPECT_FALSE(path_within("c:/pro", "c:/proj"));
  EXPECT_TRUE(path_within("/etc/hosts", ""));  // the root "/"
  EXPECT_TRUE(path_within("", ""));
  // An empty root stands for "/", so a path without a leading slash is not below it.
  EXPECT_FALSE(path_within("etc", ""));
}

TEST(PathText, ResolveAgainstRoot) {
  EXPECT_EQ(resolve_against_root("src\\a.rs", "C:\\proj"), "c:/proj/src/a.rs");
  // Joining comes before the parent segment is resolved: "c:/proj/../x" becomes "c:/x", which lies
  // outside the root.
  EXPECT_EQ(resolve_against_root("..\\x", "C:\\proj"), "c:/x");
  EXPECT_EQ(resolve_against_root("'/etc/x'", "C:\\proj"), "/etc/x");
  EXPECT_EQ(resolve_against_root("~/x", "C:\\proj"), "~/x");
  // A single leading backslash is treated as relative, in line with the absoluteness test, so the
  // path lands below the root.
  EXPECT_EQ(resolve_against_root("\\x", "C:\\proj"), "c:/proj/x");
  // Empty input stays empty instead of turning into the root itself.
  EXPECT_EQ(resolve_against_root("", "C:\\proj"), "");
  EXPECT_EQ(resolve_against_root("src/a", kNoRoot), "src/a");
}

// With a root, the answers follow from resolving the path and testing containment. Without one,
// absolute, home and climbing paths are outside. Empty text is a case of its own: it resolves to
// "", which is not within "c:/proj", yet it counts as inside.
TEST(Workspace, InsideAndOutside) {
  struct Case {
    const char* path;
    std::optional<std::string_view> root;
    bool outside;
  };
  const Case cases[] = {
      {"src\\a.rs", "C:\\proj", false},  {"C:\\PROJ\\src", "C:\\proj", false},
      {"C:\\proj", "C:\\proj\\", false}, {"C:\\proj2\\a", "C:\\proj", true},
      {"..\\other", "C:\\proj", true},   {"\\\\host\\share\\a", "C:\\proj", true},
      {"~/notes.txt", "C:\\proj", true}, {"~\\notes.txt", kNoRoot, true},
      {"/etc/hosts", "C:\\proj", true},  {"src/a.rs", kNoRoot, false},
      {"a/../b", kNoRoot, false},        {"../b", kNoRoot, true},
      {"/etc/hosts", kNoRoot, true},     {"D:\\x", kNoRoot, true},
      {"\\x", kNoRoot, false},           {"/etc/hosts", "/", false},
      {"/", "/home/bob/proj", true},     {"", "C:\\proj", false},
      {" '' ", kNoRoot, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_outside_workspace(c.path, c.root), c.outside)
        << c.path << " root " << (c.root ? *c.root : "<none>");
}

// The inputs are already in normal form, hence lower case with forward slashes. A user segment
// must follow the home folder, so "/home/" yields nothing, and the folder must stand at the start
// or right after a drive.
TEST(Home, PrefixOfPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"c:/users/bob/proj", "c:/users/bob"},
      {"d:/users/alice", "d:/users/alice"},
      {"/home/bob/.ssh", "/home/bob"},
      {"/users/bob/x", "/users/bob"},
      {"/home", std::nullopt},
      {"/home/", std::nullopt},
      {"c:/users", std::nullopt},
      {"~/x", std::nullopt},
      {"x/home/bob", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, home] : cases) EXPECT_EQ(home_prefix_of_path(path), home) << path;
}

// The configuration folder must sit directly below a home. If the root lies in a home too, both
// must be the same one; a root elsewhere, such as "D:\\work", sets no such limit. Relative paths
// are resolved first, so ".claude/settings.json" under Bob's home counts, while "~" is not
// expanded and does not.
TEST(Home, AgentConfigurationReads) {
  struct Case {
    const char* path;
    std::optional<std::string_view> root;
    bool agent_config;
  };
  const Case cases[] = {
      {"C:\\Users\\Bob\\.claude\\settings.json", "C:\\Users\\Bob\\proj", true},
      {"C:\\Users\\Bob\\.claude\\settings.json", "C:\\Users\\Alice\\proj", false},
      {"C:\\Users\\Bob\\.claude\\settings.json", "D:\\work", true},
      {"C:\\Users\\Bob\\.codex", kNoRoot, true},
      {"/home/bob/.codex/config.toml", kNoRoot, true},
      {"/home/bob/.claudex/x", kNoRoot, false},
      {"/home/bob/proj/.claude/x", kNoRoot, false},
      {"~/.claude/settings.json", "C:\\Users\\Bob\\proj", false},
      {".claude/settings.json", "C:\\Users\\Bob", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_agent_config_read(c.path, c.root), c.agent_config) << c.path;
}

// Names are compared as whole segments without regard to ASCII case. Common names need their
// parent folder: "config.json" matches below ".docker" but not alone. A ".env.example" segment
// also exempts a ".env" below it.
TEST(SensitivePaths, FirstRuleThatThePathMeets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Users\\Bob\\.ssh\\id_rsa", "read .ssh"},
      {"/home/bob/.SSH/config", "read .ssh"},
      {".env", "read .env"},
      {"app/.env.local", "read .env"},
      {"'src/.ENV'", "read .env"},
      {"app/.env.example", std::nullopt},
      {".env.example/.env", std::nullopt},
      {".env.example/.ssh/x", "read .ssh"},  // the exemption is for .env files only
      {"app/.envrc", std::nullopt},
      {"C:\\Users\\Bob\\.aws\\credentials", "read cloud credentials"},
      {"x/.azure/token", "read cloud credentials"},
      {"x/.gnupg", "read encryption keys"},
      {"x/.docker/config.json", "read container registry credentials"},
      {"config.json", std::nullopt},
      {"x/config.json", std::nullopt},
      {"config/.kube/config", "read cluster credentials"},
      {"~/.npmrc", "read package registry credentials"},
      {"a/.pypirc", "read package registry credentials"},
      {"/root/.netrc", "read network credentials"},
      {"credentials", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, label] : cases) {
    const auto found = match_sensitive_path(path);
    EXPECT_EQ(found.has_value(), label.has_value()) << path;
    // A row where only one side has a value has already failed above; this guard keeps the test
    // from dereferencing an empty result.
    if (found && label) {
      EXPECT_EQ(risk_level_text(found->risk_level), "critical") << path;
      EXPECT_EQ(found->matched_pattern, label) << path;
    }
  }
}

// The file rule looks only at the first segment named like the file.
TEST(SensitivePaths, FileRuleWithParentLooksAtTheFirstSegmentOnly) {
  // The first "config.json" has no parent, and the later one below ".docker" is not considered.
  EXPECT_FALSE(match_sensitive_path("config.json/.docker/config.json"));
  // Here the first "config.json" is the third segment and its parent is ".docker", so the rule is
  // met.
  EXPECT_TRUE(match_sensitive_path("a/.docker/config.json/config.json"));
}

TEST(ContentExclusion, DocumentationAndTemplates) {
  struct Case {
    const char* path;
    std::optional<std::string_view> root;
    bool excluded;
  };
  // Folder names must match a whole segment, so "docs.md" is not excluded, and template words must
  // follow a dot, which "example.json" lacks. A path outside the root is judged in full:
  // "../doc/x.txt" resolves to "/home/bob/doc/x.txt" and is excluded for its "doc" folder.
  const Case cases[] = {
      {"README.md", "C:\\proj", true},
      {"docs/setup.md", "C:\\proj", true},
      {"x/Doc/a.txt", kNoRoot, true},
      {"readme", kNoRoot, true},
      {"config.example", kNoRoot, true},
      {"app/settings.SAMPLE.json", kNoRoot, true},
      {"k8s.template.yml", kNoRoot, true},
      {".env.example", kNoRoot, true},
      {"src/main.rs", "C:\\proj", false},
      {"readme.txt", kNoRoot, false},
      {"example.json", kNoRoot, false},
      {"docs.md", kNoRoot, false},
      {"", kNoRoot, false},
      // Only the part below the root counts, so a workspace kept in a
      // documentation-named folder still has its files tested.
      {"src/config.js", "/home/bob/docs/site", false},
      {"/home/bob/docs/site/README.md", "/home/bob/docs/site", true},
      {"../doc/x.txt", "/home/bob/proj", true},
      {"/srv/docs/x.txt", "/home/bob/proj", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_content_excluded_path(c.path, c.root), c.excluded) << c.path;
}

// The build folder must be the first segment once quotes, "./" and parent segments are resolved:
// "dist/../src" becomes "src" and does not count. The path must also be written as relative, so
// "C:\\proj\\dist" is refused although it names the same folder as "dist" under this root.
TEST(GeneratedArtifacts, RelativePathsIntoBuildFoldersOfTheWorkspace) {
  struct Case {
    const char* path;
    bool generated;
  };
  const Case cases[] = {
      {"dist", true},
      {"./dist", true},
      {"node_modules/x", true},
      {"'.next'", true},
      {"playwright-report", true},
      {"src/dist", false},
      {"distx", false},
      {"..\\dist", false},
      {"C:\\proj\\dist", false},
      {"/proj/dist", false},
      {"~/dist", false},
      {"", false},
      {"dist/../src", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_generated_artifact_path(c.path, "C:\\proj"), c.generated) << c.path;
}

}  // namespace
}  // namespace quillfen
