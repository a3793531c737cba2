#include "size_ratios.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>
#include <map>

namespace quillfen::bench {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// The console table as always, keeping each run's CPU time for the ratios.
class TimeKeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) cpu_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }

  void print(const SizeRatio& ratio) const {
    const auto one = cpu_.find(ratio.name + "/" + std::to_string(kMiB));
    const auto many = cpu_.find(ratio.name + "/" + std::to_string(ratio.mib * kMiB));
    if (one == cpu_.end() || many == cpu_.end() || one->second <= 0) return;
    std::printf("%s, %d MiB / 1 MiB time ratio: %.2f (linear: %d)\n", ratio.label.c_str(),
                ratio.mib, many->second / one->second, ratio.mib);
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int run_with_size_ratios(int argc, char** argv, const std::vector<SizeRatio>& ratios) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeKeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const SizeRatio& ratio : ratios) reporter.print(ratio);
  benchmark::Shutdown();
  return 0;
}

}  // namespace quillfen::bench
