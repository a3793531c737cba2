// The long texts that the text benchmarks feed to the secret and risk rules:
// lines repeated up to a size, tokens of outside services, and those tokens
// planted in a text at a fixed spacing. Each benchmark keeps its own lines
// and its own choice of tokens; what is shared is how a text is put together,
// so that a text built twice is the same byte for byte and figures can be
// compared across runs.
#ifndef QUILLFEN_BENCH_TOOLS_TEXTS_H
#define QUILLFEN_BENCH_TOOLS_TEXTS_H

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillfen::bench {

// `lines` in turn, over and over, cut at `size` bytes.
std::string repeated_lines(const std::vector<std::string>& lines, std::size_t size);

// The published forms of tokens that outside services hand out.
enum class TokenForm { bearer, openai, github, slack, aws, google, stripe, npm, jwt };

// One made-up token of each form asked for, in that order.
std::vector<std::string> tokens_of(std::initializer_list<TokenForm> forms);

// `text` with `tokens` planted in turn every 4 KiB from 2 KiB on, each at a
// line break as " <token> \n" written over what stood there; the size stays
// that of `text`.
std::string with_token_every_4kib(std::string text, const std::vector<std::string>& tokens);

}  // namespace quillfen::bench

#endif  // QUILLFEN_BENCH_TOOLS_TEXTS_H
