// The data structures and start values of one instance (initializeDataStruc, setAllParamsToStart,
// setAllVarsToStart) on a kit model generated with 10^5 variables, reported as time per variable.
// The rest of the set-up (init file, counts, information records) is done outside the timing.

#include <benchmark/benchmark.h>

#include <string>

#include "generated_model.hpp"
#include "quarbel_testkit/init_writer.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;
using generated_model::generated;

void BM_DataStructuresAndStartValues(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  testkit::TempDir dir;
  const w::Contents contents = generated(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto instance = kit::KitInstance::prepare(qbx_kit_decay, dir.path(), contents);
    if (!instance) {
      state.SkipWithError(instance.error().message.c_str());
      break;
    }
    state.ResumeTiming();
    auto done = (*instance)->set_up_data();
    benchmark::DoNotOptimize(done);
    state.PauseTiming();
    instance->reset();
    state.ResumeTiming();
  }
  state.counters["per_variable"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_DataStructuresAndStartValues)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
