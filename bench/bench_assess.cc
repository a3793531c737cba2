// Assessing a reading command with long output against every content rule.
// The output is mixed text that no rule flags, so every rule scans all of it;
// it holds long dotted and hyphenated runs (the input on which the
// assignment rule would turn quadratic in a backtracking engine) and
// placeholder assignments that the value check must pass over. The time per
// byte must stay the same from 1 MiB to 8 MiB.
#include <benchmark/benchmark.h>

#include <string>

#include "core/risk_assessment.h"

namespace {

using quillfen::assess_shell_execution_risk;

std::string dotted_run(int words, char separator) {
  static const char* const parts[] = {"com", "example", "service", "module", "v2", "handler",
                                      "impl", "core", "build", "2024", "rc1", "alpha"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out.push_back(separator);
    out += parts[(i * 7 + words) % 12];
  }
  return out;
}

std::string mixed_output(std::size_t size) {
  const std::string lines[] = {
      "2024-05-01T12:00:01.123Z INFO  server started on 127.0.0.1:8080 (pid 4242)\n",
      "    at " + dotted_run(40, '.') + "(Handler.java:118)\n",
      "release " + dotted_run(60, '-') + " uploaded to the mirror\n",
      "src/components/settings/" + dotted_run(12, '_') + ".tsx: 42 lines changed\n",
      "The token budget and the password policy are described in the guide.\n",
      "api_key = ________\n",
      "DB_PASSWORD=________\n",
      "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n",
      "| name | version | license |\n| left-pad | 1.3.0 | MIT |\n",
      "sha256 " + std::string(64, 'f') + "  dist/app-" + dotted_run(8, '.') + ".tar.gz\n",
      "warning: unused variable `session_" + dotted_run(6, '_') + "` in src/lib.rs:77\n",
  };
  std::string out;
  out.reserve(size + 256);
  for (std::size_t i = 0; out.size() < size; ++i) out += lines[i % std::size(lines)];
  out.resize(size);
  return out;
}

void BM_AssessReadOutput(benchmark::State& state) {
  const std::string output = mixed_output(static_cast<std::size_t>(state.range(0)));
  const auto check = assess_shell_execution_risk("cat notes.txt", output, "/home/dev/proj");
  if (check.risk_level != "safe") {
    state.SkipWithError("the benchmark text should not match any content rule");
    return;
  }
  for (auto _ : state) {
    auto result = assess_shell_execution_risk("cat notes.txt", output, "/home/dev/proj");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AssessReadOutput)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
