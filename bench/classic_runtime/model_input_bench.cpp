// The classic model-input reader on a model with 100 000 variables: read_input (the file read into
// a model instance's records) and list_variables (the JSON listing, written to /dev/null). Items
// are variables, so the rate is variables per second and its inverse the time per variable.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <quarbel_testkit/init_writer.hpp>
#include <string>

#include "../../classic_runtime/support/tests/model_input_release.hpp"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/simulation_input.h"
#include "classic_runtime_support/simulation_options.h"

namespace w = quarbel_testkit::init_writer;

namespace {

constexpr int VARIABLES = 100000;

class ModelFile {
 public:
  ModelFile()
      : path_(std::filesystem::temp_directory_path() /
              ("classic_model_input_bench_" + std::to_string(::getpid()) + "_init.bin")) {
    w::Contents contents = w::mixed_model(VARIABLES);
    guid_ = contents.model.guid;
    if (!w::write_file(path_.string(), w::write(contents))) std::abort();
  }
  ~ModelFile() { std::filesystem::remove(path_); }
  const char* path() const { return path_.c_str(); }
  const char* guid() const { return guid_.c_str(); }

 private:
  std::filesystem::path path_;
  std::string guid_;
};

const ModelFile& model_file() {
  static const ModelFile file;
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

