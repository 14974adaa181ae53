// The benchmark program: every bench/*.cpp registers its benchmarks at start-up. Unlike
// BENCHMARK_MAIN, it exits with status 1 when a benchmark reported an error (a failed
// operation, a miss storm with more than one build), so that CI notices.
// Before the first benchmark it starts and joins one thread: a process that never started a
// thread lets the C++ and C runtimes skip their locked instructions (libstdc++'s shared_ptr
// counts, while glibc's __libc_single_threaded is set), so the first single-thread runs of the
// baselines measured 3-4 times faster than the same runs after any threaded one (the one-name
// mutex map: 120 M/s first, 28-34 M/s later). A host with threads never runs that way.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

class ErrorNotingReporter : public benchmark::ConsoleReporter {
 public:
  ErrorNotingReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed = failed || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}
