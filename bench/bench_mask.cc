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

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/masking.h"

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::string repeated_lines(const std::vector<std::string>& lines, std::size_t size) {
  std::string out;
  out.reserve(size + 256);
  for (std::size_t i = 0; out.size() < size; ++i) out += lines[i % lines.size()];
  out.resize(size);
  return out;
}

std::string ordinary_output(std::size_t size) {
  return repeated_lines(
      {"2024-05-01T12:00:01.123Z INFO  server started on 127.0.0.1:8080 (pid 4242)\n",
       "    at com.example.service.module.v2.handler.impl.core.Handler.run(Handler.java:118)\n",
       "release core-build-2024-rc1-alpha-service-module-v2-handler uploaded to the mirror\n",
       "The token budget and the password policy are described in the guide.\n",
       "api_key = ________\n",
       "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n",
       "sha256 " + std::string(64, 'f') + "  dist/app.tar.gz\n"},
      size);
}

std::string output_with_tokens(std::size_t size) {
  const std::string tokens[] = {
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
      "sk-" + std::string(40, 'a'),
      "ghp_" + std::string(36, 'b'),
      "xoxb-" + std::string(30, '1'),
      "AKIA" + std::string(16, 'Q'),
      "npm_" + std::string(36, 'e'),
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXZhbHVl",
  };
  std::string out = ordinary_output(size);
  std::size_t k = 0;
  for (std::size_t at = 2048; at + 128 < size; at += 4096, ++k) {
    const std::size_t line = out.find('\n', at);
    if (line == std::string::npos) break;
    const std::string insert = " " + tokens[k % std::size(tokens)] + " \n";
    out.replace(line, insert.size(), insert);
  }
  out.resize(size);
  return out;
}

std::string secret_config(std::size_t size) {
  return repeated_lines({"  \"api_key\": \"abcdefghijklmnop1234\",\n",
                         "  password: correct horse battery staple\n",
                         "export SERVICE_TOKEN=zyxwvutsrqponmlk\n",
                         "db.secret = 'not-a-placeholder-value'\n"},
                        size);
}

void run(benchmark::State& state, const std::string& text) {
  const std::optional<std::string> input = text;
  for (auto _ : state) {
    auto masked = quillfen::mask_secrets(input);
    benchmark::DoNotOptimize(masked);
  }
  state.counters["throughput"] =
      benchmark::Counter(static_cast<double>(text.size()),
                         benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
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
BENCHMARK(BM_MaskSecretOnEveryLine)->Arg(kMiB)->Arg(8 * kMiB)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    print("BM_MaskOrdinaryOutput", 8);
    print("BM_MaskOrdinaryOutput", 32);
    print("BM_MaskSecretOnEveryLine", 8);
  }

 private:
  void print(const std::string& name, int mib) const {
    const auto one = cpu_.find(name + "/" + std::to_string(kMiB));
    const auto many = cpu_.find(name + "/" + std::to_string(mib * kMiB));
    if (one == cpu_.end() || many == cpu_.end() || one->second <= 0) return;
    std::printf("%s, %d MiB / 1 MiB time ratio: %.2f (linear: %d)\n", name.c_str(), mib,
                many->second / one->second, mib);
  }
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
