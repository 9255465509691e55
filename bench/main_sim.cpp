// Entry point of the simulator benchmarks: they only mean something with the
// simulator's interposer preloaded (bench/run.sh sets it up).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
  const char *preload = std::getenv("LD_PRELOAD");
  if (preload == nullptr || std::strstr(preload, "qksim_preload") == nullptr) {
    std::fprintf(stderr, "run with the simulator's interposer preloaded (see bench/run.sh)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
