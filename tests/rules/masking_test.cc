#include "rules/masking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillfen {
namespace {

struct MaskCase {
  const char* what;
  std::string input;
  std::string expected;
};

// "\u00e4" and friends: two-byte characters; "\u3000" and "\u00a0": Unicode
// white space that is not ASCII.
const MaskCase kMaskCases[] = {
    {"no assignment", "ls -la /tmp\nmake test", "ls -la /tmp\nmake test"},
    {"20 characters keep 4", "TOKEN=abcdefghijklmnopqrst", "TOKEN=abcd********"},
    {"12 characters keep 4", "K=abcdefghijkl", "K=abcd********"},
    {"11 characters keep none", "K=abcdefghijk", "K=********"},
    {"four digits", "PIN=1234", "PIN=********"},
    {"value may hold = and spaces", "URL=postgres://u:p@h/db?x=1 y", "URL=post********"},
    {"single quotes around 3 characters", "K='abc'", "K='********'"},
    {"double quotes not counted", "K=\"abcdefghijklmnop\"", "K=\"abcd********\""},
    {"12 characters inside quotes keep 4", "K='abcdefghijkl'", "K='abcd********'"},
    {"opening quote only is masked whole", "K='abcdefghijklmn", "K='abc********"},
    {"mismatched quotes are masked whole", "K='abcdefghijklm\"", "K='abc********"},
    {"a lone quote is one character", "K=\"", "K=********"},
    {"blanks around = kept", "NAME =  secretvalue123", "NAME =  secr********"},
    {"indented by blanks and tabs", " \tAPI_KEY=supersecretvalue", " \tAPI_KEY=supe********"},
    {"export keyword", "export API_KEY = sk-1234567890abcdef", "export API_KEY = sk-1********"},
    {"underscore and digits in name", "_db_pass2=averyverylongpassword", "_db_pass2=aver********"},
    {"not at the start of a line", "echo A=bcdefghijklmnop", "echo A=bcdefghijklmnop"},
    {"name starting with a digit", "1A=secretvalue123", "1A=secretvalue123"},
    {"nothing after =", "EMPTY=", "EMPTY="},
    {"only blanks after =", "EMPTY=   ", "EMPTY=   "},
    {"line ending right after = takes the next line", "PASSWORD=\nhunter2hunter2\nnext",
     "PASSWORD=\nhunt********\nnext"},
    {"three assignments among ordinary lines",
     "cd /app\nA=secretvalue123\necho hi\nB=x\n  C='quoted value here'\nmake",
     "cd /app\nA=secr********\necho hi\nB=********\n  C='quot********'\nmake"},
    {"CR LF line ends stay intact", "A=secretvalue123\r\nls\r\nB=anothersecret99\r\n",
     "A=secr********\r\nls\r\nB=anot********\r\n"},
    {"12 multi-byte characters keep 4 whole characters",
     "K=\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb\u00e0\u00e1\u00e2\u00e3",
     "K=\u00e4\u00f6\u00fc\u00df********"},
    {"11 multi-byte characters keep none",
     "K=\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00ea\u00eb\u00e0\u00e1\u00e2", "K=********"},
    {"four-byte characters", "K=\U0001F600\U0001F601\U0001F602\U0001F603abcdefgh",
     "K=\U0001F600\U0001F601\U0001F602\U0001F603********"},
};

// \s is Unicode white space: ideographic and no-break spaces count as
// blanks wherever the expression allows them.
const MaskCase kUnicodeWhiteSpaceCases[] = {
    {"after =", "K=\u3000secretvalue1234", "K=\u3000secr********"},
    {"around =", "K\u00a0=\u00a0abcdefghijklmnop", "K\u00a0=\u00a0abcd********"},
    {"before the name", "\u3000API_KEY=abcdefghijklmnop", "\u3000API_KEY=abcd********"},
    {"after export", "export\u3000API_KEY=abcdefghijklmnop", "export\u3000API_KEY=abcd********"},
};

TEST(MaskSecretAssignments, MasksAssignmentValues) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secret_assignments(c.input), c.expected);
  }
}

TEST(MaskSecretAssignments, UnicodeWhiteSpaceCountsAsBlank) {
  for (const MaskCase& c : kUnicodeWhiteSpaceCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secret_assignments(c.input), c.expected);
  }
}

TEST(MaskSecretAssignments, AbsentStaysAbsent) {
  EXPECT_EQ(mask_secret_assignments(std::nullopt), std::nullopt);
  EXPECT_EQ(mask_secret_assignments(std::string()), std::string());
}

TEST(MaskSecretAssignments, InvalidUtf8NeverLeaksTheValueOrCrashes) {
  // Bytes that are not UTF-8 count as one character each, like everywhere
  // else; the value is still masked.
  const auto masked = mask_secret_assignments(std::string("K=\xff\xfesecretvalue\n\xc3"));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find("secretvalue"), std::string::npos) << *masked;
  EXPECT_EQ(masked->rfind("K=", 0), 0u);
  EXPECT_EQ(masked->substr(masked->size() - 2), "\n\xc3");
}

// Secrets the content rules know, wherever they stand. Tokens are made up
// in the published forms, long enough for their rules.
const MaskCase kSecretCases[] = {
    {"nothing secret", "make test\nok 12 passed", "make test\nok 12 passed"},
    {"token after export on the same line as other commands",
     "cd app && export GITHUB_TOKEN=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 && git push",
     "cd app && export GITHUB_TOKEN=ghp_******** && git push"},
    {"bearer header in a command keeps the header, masks the credential",
     "curl -H \"Authorization: Bearer sk-proj-Abc123Def456Ghi789Jkl012\" https://api.example.com",
     "curl -H \"Authorization: Bearer sk-p********\" https://api.example.com"},
    {"bearer JWT in output",
     "< authorization: bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N\n",
     "< authorization: bearer eyJh********\n"},
    {"YAML member", "service:\n  api_key: abcd1234efgh5678\n  name: web",
     "service:\n  api_key: abcd********\n  name: web"},
    {"JSON members, quoted values with blanks",
     "{\"api_key\": \"sk-live-0123456789abcdefghij\", \"password\": \"correct horse battery\", "
     "\"user\": \"bob\"}",
     "{\"api_key\": \"sk-l********\", \"password\": \"corr********\", \"user\": \"bob\"}"},
    {"short quoted value", "{\"secret\":\"abc\"}", "{\"secret\":\"********\"}"},
    {"generic key member", "{'key': 'zyxwvu98765'}", "{'key': '********'}"},
    {"value closed by code around it", "connect(password=hunter2hunter2);",
     "connect(password=hunt********);"},
    {"escaped quotes of a JSON text", R"({"content":"password: \"two words here\""})",
     R"({"content":"password: \"two ********\""})"},
    {"placeholder of underscores stays", "  api_key: ________", "  api_key: ________"},
    {"each service's token form",
     "openai sk-Abcdefghijklmnopqrstuvwx\nslack xoxb-1234567890-abcdefghij\n"
     "aws AKIAIOSFODNN7EXAMPLE\ngoogle AIzaSyA-1234567890abcdefghijklmnopqrstu\n"
     "stripe rk_live_abcdefghijklmnop1234\nnpm npm_abcdefghijklmnopqrstuvwxyz0123456789\n",
     "openai sk-A********\nslack xoxb********\naws AKIA********\ngoogle AIza********\n"
     "stripe rk_l********\nnpm npm_********\n"},
    {"private key body between its lines",
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\nAAAAEbm9uZQAAAAAAAAAB\n"
     "-----END OPENSSH PRIVATE KEY-----\nafter",
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl********\n-----END OPENSSH PRIVATE KEY-----\nafter"},
    {"private key cut before its end line",
     "key:\r\n-----BEGIN RSA PRIVATE KEY-----\r\nMIIEowIBAAKCAQEA7x\r\nq2",
     "key:\r\n-----BEGIN RSA PRIVATE KEY-----\r\nMIIE********"},
    {"a public key block is no secret",
     "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOC\n-----END PUBLIC KEY-----",
     "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOC\n-----END PUBLIC KEY-----"},
    {"line-start assignments as before, then the rest",
     "TOKEN=abcdefghijklmnopqrst\necho token=zyxwvutsrqponm",
     "TOKEN=abcd********\necho token=zyxw********"},
    {"an assignment line inside a key block is the block's",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIEabcdefgh\nPASS=hunter2hunter2\n-----END RSA PRIVATE KEY-----",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIE********\n-----END RSA PRIVATE KEY-----"},
    {"a value on the next line that is an assignment line keeps the line's masking",
     "password:\nK=abcdefghijklmnop", "password:\nK=abcd********"},
    {"bytes that are not UTF-8 around a token",
     "\xff ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 \xfe", "\xff ghp_******** \xfe"},
    {"non-ASCII words around a token",
     "Schlüssel ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 für München",
     "Schlüssel ghp_******** für München"},
};

TEST(MaskSecrets, MasksWhatTheContentRulesCallASecret) {
  for (const MaskCase& c : kSecretCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secrets(c.input), c.expected);
  }
}

TEST(MaskSecrets, KeepsTheAssignmentLineMaskingAndMasksItsOwnOutputToItself) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secrets(c.input), c.expected);
    EXPECT_EQ(mask_secrets(c.expected), c.expected);
  }
  for (const MaskCase& c : kSecretCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secrets(c.expected), c.expected);
  }
  EXPECT_EQ(mask_secrets(std::nullopt), std::nullopt);
}

// Texts that the masking once read differently the second time, or that
// kept part of a secret in the clear. Each comes back as `expected`, which
// masks to itself, and no 12 characters in a row of `planted` (on one line)
// are left.
struct SecondReadingCase {
  const char* what;
  std::string input;
  std::string expected;
  std::string planted;
};

const SecondReadingCase kSecondReadingCases[] = {
    {"a key whose last line ends in = is no assignment line",
     "-----BEGIN RSA PRIVATE KEY-----\n"
     "MIIEowIBAAKCAQEAx2Vt0n3rW6oQfKzH1sPq8cL0yN4mB2dE5fG7hJ9kL1mN3pQ5\n"
     "rT7uV9wX1yZ3aB5cD7eF9gH1iJ3kL5mN7oP9qR1sT3uV5wX7yZ9aB1cD3eF5gH7i\n"
     "Qk9zRm3Tq8Vw2Xy4Za6Bc8De0Fg2Hi4Jk6Lm8No==\n-----END RSA PRIVATE KEY-----\n",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIE********\n-----END RSA PRIVATE KEY-----\n",
     "MIIEowIBAAKCAQEAx2Vt0n3rW6oQfKzH1sPq8cL0yN4mB2dE5fG7hJ9kL1mN3pQ5\n"
     "rT7uV9wX1yZ3aB5cD7eF9gH1iJ3kL5mN7oP9qR1sT3uV5wX7yZ9aB1cD3eF5gH7i\n"
     "Qk9zRm3Tq8Vw2Xy4Za6Bc8De0Fg2Hi4Jk6Lm8No=="},
    {"a token as the name of an assignment in a key block",
     "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nAKIAR8ZGQV4DJJFKYHX1 = x\n",
     "-----BEGIN PRIVATE KEY-----\nMIIE********\n", "AKIAR8ZGQV4DJJFKYHX1"},
    {"a token as the name of an assignment", "AKIAR8ZGQV4DJJFKYHX1 = x\n", "AKIA********\n",
     "AKIAR8ZGQV4DJJFKYHX1"},
    {"a token as the name of an assignment whose value opens a key block",
     "password:\nghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8=-----BEGIN RSA PRIVATE KEY-----\n"
     "MIIEabcdefgh",
     "password:\nghp_********-----BEGIN RSA PRIVATE KEY-----\nMIIE********",
     "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8"},
    {"assignment lines between the lines of a key block",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\nA=1\nxyz\nB=2\n-----END RSA PRIVATE KEY-----\n",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIE********\n-----END RSA PRIVATE KEY-----\n", ""},
    {"a closing marker inside a quoted value of a key block",
     "-----BEGIN PRIVATE KEY-----\nMIIEabcdefgh \"password\": \"abc-----END PRIVATE KEY----- tail\n",
     "-----BEGIN PRIVATE KEY-----\nMIIE********-----END PRIVATE KEY----- tail\n", "MIIEabcdefgh"},
    {"a value named on the line before an assignment line",
     "# password:\nAPI_KEY='abcdefghijklmnop'\n", "# password:\nAPI_KEY='abcd********'\n",
     "abcdefghijklmnop"},
    {"a backslash that escapes a closing quote stays", "passwd:\"KEY= abcdefgh\\\"",
     "passwd:\"******** ********\\\"", ""},
    {"an escaped backslash before a quote stays whole", "token: \\\" x password:KEY=\\\\\"y\": '",
     "token: \\\" x password:********\\\\\"y\": '", ""},
    {"two rules reading the same quotes differently take the value that begins first",
     "passwdwd:\"KEY='apasswd:\":\"KEY='apasswd:\"KEX='abcabcdebcabcdepgh\\\"",
     "passwdwd:\"KEY=********\":\"KEY='apas********'abcabcdebcabcdepgh\\\"", ""},
    {"a backslash does not carry a quoted value onto the next line",
     "passwd:\"\\\nexport K=\"abcdefghijklmnop\"", "passwd:\"********\nexport K=\"abcd********\"",
     "abcdefghijklmnop"},
};

TEST(MaskSecrets, ReadsItsOwnOutputAsItWasMasked) {
  for (const SecondReadingCase& c : kSecondReadingCases) {
    SCOPED_TRACE(c.what);
    const std::optional<std::string> masked = mask_secrets(c.input);
    ASSERT_TRUE(masked);
    EXPECT_EQ(*masked, c.expected);
    EXPECT_EQ(mask_secrets(*masked), *masked);
    std::size_t line_begin = 0;
    while (line_begin < c.planted.size()) {
      std::size_t line_end = c.planted.find('\n', line_begin);
      if (line_end == std::string::npos) line_end = c.planted.size();
      for (std::size_t at = line_begin; at + 12 <= line_end; ++at)
        EXPECT_EQ(masked->find(c.planted.substr(at, 12)), std::string::npos)
            << c.planted.substr(at, 12);
      line_begin = line_end + 1;
    }
  }
}

// Lines that mask the same wherever they stand, each with its masked form:
// a text of many of them masks to their masked forms in the same order.
// Texts of megabytes are prepared in many pieces, in buffers that the
// thread does not keep and that grow as they are written (bytes that are
// not UTF-8 triple, a marker at every boundary of short words outside ASCII
// more than doubles), and carry hundreds of thousands of edits of every
// kind; none of that may change a byte.
const MaskCase kLineCases[] = {
    {"log line", "2024-05-01 INFO server started on 127.0.0.1:8080 (pid 4242)\n",
     "2024-05-01 INFO server started on 127.0.0.1:8080 (pid 4242)\n"},
    {"words outside ASCII", "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n",
     "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n"},
    {"short words outside ASCII", "é ü ö ä ñ ç é ü ö ä ñ ç\n", "é ü ö ä ñ ç é ü ö ä ñ ç\n"},
    {"assignment line", "export GITHUB_TOKEN=ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8\n",
     "export GITHUB_TOKEN=ghp_********\n"},
    {"placeholder", "  api_key: ________\n", "  api_key: ________\n"},
    {"JSON member", "  \"password\": \"correct horse battery\",\n",
     "  \"password\": \"corr********\",\n"},
    {"bearer header",
     "curl -H \"Authorization: Bearer sk-proj-Abc123Def456Ghi789Jkl012\" https://api.example.com\n",
     "curl -H \"Authorization: Bearer sk-p********\" https://api.example.com\n"},
    {"token among bad bytes and words outside ASCII",
     "\xff Schlüssel ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8 für München \xfe\n",
     "\xff Schlüssel ghp_******** für München \xfe\n"},
    {"value after bad bytes", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8 password=hunter2hunter2\n",
     "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8 password=hunt********\n"},
    {"token as the name of an assignment", "AKIAR8ZGQV4DJJFKYHX1 = x\n", "AKIA********\n"},
    {"private key block",
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
     "-----END OPENSSH PRIVATE KEY-----\n",
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl********\n-----END OPENSSH PRIVATE KEY-----\n"},
};

TEST(MaskSecrets, MasksALongTextLineByLineAsItsLinesAlone) {
  constexpr std::size_t kSize = 3 << 20;
  const auto check = [&](const std::vector<const MaskCase*>& lines) {
    std::string text;
    std::string expected;
    for (std::size_t k = 0; text.size() < kSize; ++k) {
      text += lines[k % lines.size()]->input;
      expected += lines[k % lines.size()]->expected;
    }
    const std::optional<std::string> masked = mask_secrets(text);
    ASSERT_TRUE(masked);
    ASSERT_EQ(masked->size(), expected.size());
    const auto differs = std::mismatch(masked->begin(), masked->end(), expected.begin()).first;
    EXPECT_TRUE(differs == masked->end())
        << "first difference at byte " << (differs - masked->begin());
  };
  std::vector<const MaskCase*> all;
  for (const MaskCase& c : kLineCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mask_secrets(c.input), c.expected);
    check({&c});
    all.push_back(&c);
  }
  SCOPED_TRACE("every line in turn");
  check(all);
}

TEST(TruncateLogOutput, CutsAfter4000Characters) {
  const std::string e_acute = "\u00e9";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  EXPECT_EQ(truncate_log_output(std::nullopt), std::nullopt);
  EXPECT_EQ(truncate_log_output(repeat("a", 4000)), repeat("a", 4000));
  EXPECT_EQ(truncate_log_output(repeat("a", 4001)), repeat("a", 4000));
  // 8000 bytes but 4000 characters: not cut.
  EXPECT_EQ(truncate_log_output(repeat(e_acute, 4000)), repeat(e_acute, 4000));
  EXPECT_EQ(truncate_log_output(repeat(e_acute, 4001)), repeat(e_acute, 4000));
}

TEST(PushFirstChars, AppendsWholeCharactersOnly) {
  std::string target = "head:";
  push_first_chars(target, "\u00e4b\U0001F600c", 3);
  EXPECT_EQ(target, "head:\u00e4b\U0001F600");
  push_first_chars(target, "xyz", 0);
  EXPECT_EQ(target, "head:\u00e4b\U0001F600");
  push_first_chars(target, "xy", 10);
  EXPECT_EQ(target, "head:\u00e4b\U0001F600xy");
}

}  // namespace
}  // namespace quillfen
