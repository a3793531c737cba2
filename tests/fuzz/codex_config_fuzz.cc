// The Codex CLI config merge on any config.toml text. Properties: the merge
// refuses, or its result keeps every byte of the file but those of one line
// (our url line); when the file was valid TOML, the result is too and holds
// our URL; a file found ready is left as it is. The TOML parser is built
// from its headers with the sanitizers here, so a text that reaches its
// undefined behaviour or its assertions ends the run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/codex_config.h"
#include "agents/toml_document.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  if (size < 2) return 0;
  const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Result<TomlDocument> before = TomlDocument::parse(text);
  if (before.ok()) {
    (void)before.value().table_keys({"mcp_servers", "quillfen"});
    (void)before.value().find({"mcp_servers", "quillfen", "url"});
  }
  const Result<MergedText> merged = merge_codex_config(text, port);
  if (codex_config_ready(text, port)) {
    FUZZ_CHECK("codex-ready-means-unchanged", merged.ok() && !merged.value().changed);
  }
  if (!merged.ok() || !merged.value().changed) return 0;
  const std::string& after = merged.value().text;

  // What differs lies within one line of the file: the url line replaced,
  // or nothing where lines were added.
  std::size_t prefix = 0;
  while (prefix < text.size() && prefix < after.size() && text[prefix] == after[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < text.size() - prefix && suffix < after.size() - prefix &&
         text[text.size() - 1 - suffix] == after[after.size() - 1 - suffix]) {
    ++suffix;
  }
  const std::string_view removed = text.substr(prefix, text.size() - prefix - suffix);
  FUZZ_CHECK("codex-keeps-other-lines", removed.find('\n') == std::string_view::npos);

  if (before.ok()) {
    const Result<TomlDocument> parsed = TomlDocument::parse(after);
    FUZZ_CHECK("codex-result-parses", parsed.ok());
    FUZZ_CHECK("codex-result-holds-url",
               parsed.ok() && parsed.value().string_at({"mcp_servers", "quillfen", "url"}) ==
                                  codex_mcp_url(port));
  }
  return 0;
}
