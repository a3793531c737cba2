// Assessing a reading command with long output against every content rule.
//
// Ordinary output is mixed text that no rule flags, so every rule has to
// read all of it: log lines, stack frames with long dotted and hyphenated
// runs (the input on which the assignment rule would turn quadratic in a
// backtracking engine), placeholder assignments that the value check must
// pass over, and a line of Japanese, whose word characters lie outside
// ASCII. The ASCII variant leaves that line out. The time per byte must stay
// the same from 1 MiB to 32 MiB, the size of the largest outputs the
// gateway takes.
//
// The output with secrets carries one token of an outside service every
// 4 KiB, in turn of every form that the warning rules know: no critical rule
// matches, so all of them read the whole text before a warning rule decides.
//
// The guarded-delete command is a PowerShell line with a delete verb, the
// test that a resolved path starts with the resolved current folder, and
// many quoted Resolve-Path arguments with words outside ASCII, none of them
// a generated folder: every one of them is read, and the command rules then
// decide. Its time per byte must stay the same from 1 MiB to 4 MiB too.
//
// Each case reports MB/s (10^6 bytes per second); at the end the ratios of
// the 8 MiB and 32 MiB times (4 MiB for the command) to the 1 MiB time are
// printed.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rules/command_risk.h"
#include "rules/risk_assessment.h"
#include "tools/size_ratios.h"
#include "tools/texts.h"

namespace {

using quillfen::assess_shell_execution_risk;
using namespace quillfen::bench;

constexpr std::size_t kMiB = 1 << 20;

std::string dotted_run(int words, char separator) {
  static const char* const parts[] = {"com",  "example", "service", "module", "v2",  "handler",
                                      "impl", "core",    "build",   "2024",   "rc1", "alpha"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out.push_back(separator);
    out += parts[(i * 7 + words) % 12];
  }
  return out;
}

std::string ordinary_output(std::size_t size, bool with_japanese) {
  std::vector<std::string> lines = {
      "2024-05-01T12:00:01.123Z INFO  server started on 127.0.0.1:8080 (pid 4242)\n",
      "    at " + dotted_run(40, '.') + "(Handler.java:118)\n",
      "release " + dotted_run(60, '-') + " uploaded to the mirror\n",
      "src/components/settings/" + dotted_run(12, '_') + ".tsx: 42 lines changed\n",
      "The token budget and the password policy are described in the guide.\n",
      "api_key = ________\n",
      "DB_PASSWORD=________\n",
      "| name | version | license |\n| left-pad | 1.3.0 | MIT |\n",
      "sha256 " + std::string(64, 'f') + "  dist/app-" + dotted_run(8, '.') + ".tar.gz\n",
      "warning: unused variable `session_" + dotted_run(6, '_') + "` in src/lib.rs:77\n",
  };
  if (with_japanese)
    lines.insert(lines.begin() + 7,
                 "設定ファイルを読み込みました。トークンの有効期限は 30 日です。\n");
  return repeated_lines(lines, size);
}

// Every form that the warning rules know.
std::string output_with_secrets(std::size_t size) {
  using enum TokenForm;
  return with_token_every_4kib(
      ordinary_output(size, true),
      tokens_of({bearer, openai, github, slack, aws, google, stripe, npm, jwt}));
}

void run(benchmark::State& state, const std::string& output, const char* expected_level) {
  const auto check = assess_shell_execution_risk("cat notes.txt", output, "/home/dev/proj");
  if (quillfen::risk_level_text(check.risk_level) != expected_level) {
    state.SkipWithError("the benchmark text does not give the level it is meant to");
    return;
  }
  for (auto _ : state) {
    auto result = assess_shell_execution_risk("cat notes.txt", output, "/home/dev/proj");
    benchmark::DoNotOptimize(result);
  }
  // Shown as "M/s" in powers of 1000: MB/s.
  state.counters["throughput"] = benchmark::Counter(static_cast<double>(output.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate,
                                                    benchmark::Counter::kIs1000);
}

std::string guarded_delete_command(std::size_t size) {
  std::string out =
      "if ($t.Path.StartsWith((Resolve-Path '.').Path)) { Remove-Item -Recurse -Force $t }";
  for (int k = 0; out.size() < size; ++k)
    out += "; $p" + std::to_string(k) + " = Resolve-Path 'Ördner-ñandú/übersicht-" +
           std::to_string(k % 97) + "'";
  return out;
}

void BM_GuardedDeleteCommand(benchmark::State& state) {
  const std::string command = guarded_delete_command(static_cast<std::size_t>(state.range(0)));
  const auto check = quillfen::assess_command_risk(command, "/home/dev/proj");
  if (check.risk_level != quillfen::RiskLevel::kCritical) {
    state.SkipWithError("the benchmark command does not give the level it is meant to");
    return;
  }
  for (auto _ : state) {
    auto result = quillfen::assess_command_risk(command, "/home/dev/proj");
    benchmark::DoNotOptimize(result);
  }
  state.counters["throughput"] = benchmark::Counter(static_cast<double>(command.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate,
                                                    benchmark::Counter::kIs1000);
}

void BM_OrdinaryOutput(benchmark::State& state) {
  run(state, ordinary_output(static_cast<std::size_t>(state.range(0)), true), "safe");
}

void BM_OrdinaryAsciiOutput(benchmark::State& state) {
  run(state, ordinary_output(static_cast<std::size_t>(state.range(0)), false), "safe");
}

void BM_SecretEvery4KiB(benchmark::State& state) {
  run(state, output_with_secrets(static_cast<std::size_t>(state.range(0))), "warning");
}

BENCHMARK(BM_OrdinaryOutput)
    ->Arg(kMiB)
    ->Arg(8 * kMiB)
    ->Arg(32 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrdinaryAsciiOutput)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SecretEvery4KiB)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedDeleteCommand)->Arg(kMiB)->Arg(4 * kMiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return quillfen::bench::run_with_size_ratios(
      argc, argv,
      {{"ordinary output", "BM_OrdinaryOutput", 8},
       {"ordinary output", "BM_OrdinaryOutput", 32},
       {"guarded-delete command", "BM_GuardedDeleteCommand", 4}});
}
