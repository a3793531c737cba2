#include "texts.h"

namespace quillfen::bench {

std::string repeated_lines(const std::vector<std::string>& lines, std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  for (std::size_t i = 0; out.size() < size; ++i) out += lines[i % lines.size()];
  out.resize(size);
  return out;
}

std::vector<std::string> tokens_of(std::initializer_list<TokenForm> forms) {
  std::vector<std::string> out;
  for (TokenForm form : forms) {
    switch (form) {
      case TokenForm::bearer:
        out.push_back("Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345");
        break;
      case TokenForm::openai: out.push_back("sk-" + std::string(40, 'a')); break;
      case TokenForm::github: out.push_back("ghp_" + std::string(36, 'b')); break;
      case TokenForm::slack: out.push_back("xoxb-" + std::string(30, '1')); break;
      case TokenForm::aws: out.push_back("AKIA" + std::string(16, 'Q')); break;
      case TokenForm::google: out.push_back("AIza" + std::string(35, 'c')); break;
      case TokenForm::stripe: out.push_back("sk_live_" + std::string(24, 'd')); break;
      case TokenForm::npm: out.push_back("npm_" + std::string(36, 'e')); break;
      case TokenForm::jwt:
        out.push_back("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl");
        break;
    }
  }
  return out;
}

std::string with_token_every_4kib(std::string text, const std::vector<std::string>& tokens) {
  const std::size_t size = text.size();
  std::size_t k = 0;
  for (std::size_t at = 2048; at + 128 < size; at += 4096, ++k) {
    const std::size_t line = text.find('\n', at);
    if (line == std::string::npos) break;
    const std::string insert = " " + tokens[k % tokens.size()] + " \n";
    text.replace(line, insert.size(), insert);
  }
  // A token planted near the end may have run past it.
  text.resize(size);
  return text;
}

}  // namespace quillfen::bench
