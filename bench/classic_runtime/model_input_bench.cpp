// The classic model-input reader on a model with 100 000 variables: read_input (the file read into
// a model instance's records) and list_variables (the JSON listing, written to /dev/null). Items
// are variables, so the rate is variables per second and its inverse the time per variable.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../classic_runtime/support/tests/model_input_release.hpp"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/simulation_input.h"
#include "classic_runtime_support/simulation_options.h"
#include "mixed_model_file.hpp"


namespace {

constexpr int VARIABLES = 100000;

using ModelFile = classic_bench::MixedModelFile;

const ModelFile& model_file() {
  static const ModelFile file("classic_model_input_bench", VARIABLES);
  return file;
}

void quiet(int, int, int, const char*) {}

void use_file(const ModelFile& file, MODEL_DATA& md) {
  qbx_message_sink = quiet;
  qbx_flag[FLAG_F] = 1;
  qbx_flagValue[FLAG_F] = file.path();
  md.filePrefix = "Bench";
  md.modelGuid = file.guid();
}

void BM_ReadInput(benchmark::State& state) {
  const ModelFile& file = model_file();
  for (auto _ : state) {
    MODEL_DATA md{};
    SIM_STATE sim{};
    use_file(file, md);
    read_input(&md, &sim, 0, nullptr);
    benchmark::DoNotOptimize(md.realVarInfo);
    state.PauseTiming();
    model_input::release_model_input(md, sim);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * VARIABLES);
}
BENCHMARK(BM_ReadInput)->Unit(benchmark::kMillisecond);

void BM_ListVariables(benchmark::State& state) {
  const ModelFile& file = model_file();
  MODEL_DATA md{};
  use_file(file, md);
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  for (auto _ : state) list_variables(&md, nullptr);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(null);
  state.SetItemsProcessed(std::int64_t(state.iterations()) * VARIABLES);
}
BENCHMARK(BM_ListVariables)->Unit(benchmark::kMillisecond);

}  // namespace

