// Reading the init file of a model with 100 000 variables from disk: the classic reader
// (qbx_init_bin_load_file, which keeps the file's bytes and points into them) against the
// runtime's reader (InitFile::read, which copies everything into owned records), on the same file
// in one run.

#include <benchmark/benchmark.h>

#include <quarbel_init_file/init_file.hpp>
#include <string>

#include "classic_runtime_support/qbx_init_bin.h"
#include "mixed_model_file.hpp"

namespace qif = quarbel_init_file;

namespace {

constexpr int VARIABLES = 100000;

using ModelFile = classic_bench::MixedModelFile;

const ModelFile& model_file() {
  static const ModelFile file("classic_init_bin_bench", VARIABLES);
  return file;
}

void BM_ClassicReader(benchmark::State& state) {
  const ModelFile& file = model_file();
  for (auto _ : state) {
    qbx_init_bin_file f;
    if (qbx_init_bin_load_file(&f, file.path()) != 0 || f.n_variables != VARIABLES) {
      state.SkipWithError("load failed");
    }
    benchmark::DoNotOptimize(f.variables);
    qbx_init_bin_free(&f);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * file.size());
}
BENCHMARK(BM_ClassicReader)->Unit(benchmark::kMillisecond);

void BM_RuntimeReader(benchmark::State& state) {
  const ModelFile& file = model_file();
  for (auto _ : state) {
    auto f = qif::InitFile::read(file.path());
    if (!f || f->variables.size() != VARIABLES) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * file.size());
}
BENCHMARK(BM_RuntimeReader)->Unit(benchmark::kMillisecond);

}  // namespace
