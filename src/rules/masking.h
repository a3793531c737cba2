// Text functions applied to recorded actions before they are stored or
// sent on: the masking of secrets (assignment values of NAME=value lines and
// whatever the content rules know as a secret) and the cut of long tool
// output. Lengths are counted in Unicode scalar values, never
// in bytes, and a character is never split.
#ifndef QUILLFEN_RULES_MASKING_H
#define QUILLFEN_RULES_MASKING_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Masks the value of every line of the form [export] NAME = value (leading
// white space allowed). A value of more than 11 characters keeps its first
// 4 followed by "********"; a shorter one becomes "********". Matching
// quotes around the value stay and are not counted. Everything else stays
// byte for byte. An absent text stays absent.
std::optional<std::string> mask_secret_assignments(const std::optional<std::string>& text);

// What every recorded text goes through before it is stored, streamed,
// logged or sent for analysis: the assignment lines exactly as
// mask_secret_assignments masks them, and besides every secret that a
// content rule describes (secret_spans.h), wherever it stands: tokens of
// outside services, assignment values inside a line or in JSON and YAML
// files, the body of a private key block. Each is masked in the same form
// (its first 4 characters and "********" when longer than 11 characters,
// else "********"). A key block's body is masked whole, whatever lines it
// holds, assignment lines included; its marker lines stay. Masking a masked
// text changes nothing. Linear in the length of the text.
std::optional<std::string> mask_secrets(const std::optional<std::string>& text);

// The first 4000 characters of a longer text; a shorter text unchanged; no
// marker is appended.
inline constexpr std::size_t kLogOutputLimit = 4000;
std::optional<std::string> truncate_log_output(std::optional<std::string> text);

// Appends the first `limit` characters of `source` to `target` (all of it
// when shorter).
void push_first_chars(std::string& target, std::string_view source, std::size_t limit);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_MASKING_H
