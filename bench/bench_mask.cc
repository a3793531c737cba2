// Masking the secrets of a recorded text before it is stored.
//
// Every row's note, command and output go through mask_secrets, and an MCP
// client may send an output of many megabytes. Three kinds of text:
//   - ordinary output (log lines, long dotted and hyphenated runs, a line of
//     Japanese, placeholder assignments): nothing to mask, but the set of
//     secret rules cannot rule everything out, so rules read the text;
//   - the same with a token of an outside service every 4 KiB;
//   - a configuration file in which every line assigns a secret, quoted or
//     not, in JSON, YAML or shell form: a match on every line.
// The time per byte must stay the same from 1 MiB to 32 MiB.
//
// Each case reports MB/s (10^6 bytes per second); at the end the ratios of
// the 8 MiB and 32 MiB times to the 1 MiB time are printed.
#include <benchmark/benchmark.h>

#include <string>

#include "rules/masking.h"
#include "tools/size_ratios.h"
#include "tools/texts.h"

namespace {

using namespace quillfen::bench;

constexpr std::size_t kMiB = 1 << 20;

std::string ordinary_output(std::size_t size) {
  return repeated_lines(
      {"2024-05-01T12:00:01.123Z INFO  server started on 127.0.0.1:8080 (pid 4242)\n",
       "    at com.example.service.module.v2.handler.impl.core.Handler.run(Handler.java:118)\n",
       "release core-build-2024-rc1-alpha-service-module-v2-handler uploaded to the mirror\n",
       "The token budget and the password policy are described in the guide.\n",
       "api_key = ________\n", "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n",
       "sha256 " + std::string(64, 'f') + "  dist/app.tar.gz\n"},
      size);
}

std::string output_with_tokens(std::size_t size) {
  using enum TokenForm;
  return with_token_every_4kib(ordinary_output(size),
                               tokens_of({bearer, openai, github, slack, aws, npm, jwt}));
}

std::string secret_config(std::size_t size) {
  return repeated_lines(
      {"  \"api_key\": \"abcdefghijklmnop1234\",\n", "  password: correct horse battery staple\n",
       "export SERVICE_TOKEN=zyxwvutsrqponmlk\n", "db.secret = 'not-a-placeholder-value'\n"},
      size);
}

void run(benchmark::State& state, const std::string& text) {
  const std::optional<std::string> input = text;
  for (auto _ : state) {
    auto masked = quillfen::mask_secrets(input);
    benchmark::DoNotOptimize(masked);
  }
  state.counters["throughput"] = benchmark::Counter(static_cast<double>(text.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate,
                                                    benchmark::Counter::kIs1000);
}

void BM_MaskOrdinaryOutput(benchmark::State& state) {
  run(state, ordinary_output(static_cast<std::size_t>(state.range(0))));
}

void BM_MaskTokenEvery4KiB(benchmark::State& state) {
  run(state, output_with_tokens(static_cast<std::size_t>(state.range(0))));
}

void BM_MaskSecretOnEveryLine(benchmark::State& state) {
  run(state, secret_config(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_MaskOrdinaryOutput)
    ->Arg(kMiB)
    ->Arg(8 * kMiB)
    ->Arg(32 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskTokenEvery4KiB)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskSecretOnEveryLine)
    ->Arg(kMiB)
    ->Arg(8 * kMiB)
    ->Arg(32 * kMiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillfen::bench::run_with_size_ratios(
      argc, argv,
      {{"BM_MaskOrdinaryOutput", "BM_MaskOrdinaryOutput", 8},
       {"BM_MaskOrdinaryOutput", "BM_MaskOrdinaryOutput", 32},
       {"BM_MaskSecretOnEveryLine", "BM_MaskSecretOnEveryLine", 8},
       {"BM_MaskSecretOnEveryLine", "BM_MaskSecretOnEveryLine", 32}});
}
