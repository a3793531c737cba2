// For the benchmarks whose time per byte must not grow with the input: a
// main() that runs the benchmarks named on the command line and, after the
// usual table, prints how much longer a large input took than a 1 MiB one.
#ifndef QUILLFEN_BENCH_TOOLS_SIZE_RATIOS_H
#define QUILLFEN_BENCH_TOOLS_SIZE_RATIOS_H

#include <string>
#include <vector>

namespace quillfen::bench {

// Printed as "<label>, <mib> MiB / 1 MiB time ratio: <r> (linear: <mib>)":
// the CPU time of benchmark `name` with an argument of `mib` MiB over its
// time with 1 MiB (arguments in bytes). Left out when either did not run
// or failed.
struct SizeRatio {
  std::string label;
  std::string name;
  int mib;
};

// What main() does; returns its exit code.
int run_with_size_ratios(int argc, char** argv, const std::vector<SizeRatio>& ratios);

}  // namespace quillfen::bench

#endif  // QUILLFEN_BENCH_TOOLS_SIZE_RATIOS_H
