// fmi3GetFloat64 and fmi3SetFloat64 of 1 and of 100 values through the packaged decay FMU loaded
// by the test host, against reading and writing the same reals of the same model's memory
// directly (the instance's real array, in process). The FMU's init file is replaced by that of a
// decay with 800 variables (100 states) and its parameter-dependency file by one without a
// table, so that every real may be set. Nothing is stale between reads: the first read evaluates once. Goal: within 3
// times the direct access at 100 values; the cost per call is reported.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "generated_model.hpp"
#include "quarbel_testkit/fmi_host.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/paramdeps_writer.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace host = quarbel_testkit::fmi_host;
namespace kit = quarbel_testkit::models;
constexpr int VARIABLES = 800;

// The loaded FMU with one instance in Event Mode after initialization.
struct Loaded {
  std::unique_ptr<host::Fmu> fmu;
  std::unique_ptr<host::Instance> instance;
  std::vector<fmi3ValueReference> refs;

  bool create(std::size_t n) {
    auto loaded = host::Fmu::load(DECAY_FMU);
    if (!loaded) return false;
    fmu = std::move(*loaded);
    const std::string resources = fmu->directory() + "/resources/";
    if (!quarbel_testkit::init_writer::write_file(
            resources + "Decay_init.bin",
            quarbel_testkit::init_writer::write(generated_model::generated(VARIABLES)))) {
      return false;
    }
    namespace pw = quarbel_testkit::paramdeps_writer;
    pw::Contents no_table;
    no_table.global_flag = 0;  // no table: every variable may be set
    if (!pw::write_file(resources + "Decay_paramdeps.bin", pw::write(no_table))) {
      return false;
    }
    host::Fmu::Options options;
    options.logging_on = false;
    auto made = fmu->instantiate(host::Interface::ModelExchange, options);
    if (!made) return false;
    instance = std::move(*made);
    const host::Functions& f = instance->f();
    if (f.fmi3EnterInitializationMode(instance->handle(), false, 0.0, 0.0, false, 0.0) != fmi3OK ||
        f.fmi3ExitInitializationMode(instance->handle()) != fmi3OK) {
      return false;
    }
    // The first reals: the states, value references 0 to n - 1.
    for (std::size_t k = 0; k < n; ++k) refs.push_back(static_cast<fmi3ValueReference>(k));
    std::vector<double> values(n);
    return f.fmi3GetFloat64(instance->handle(), refs.data(), n, values.data(), n) == fmi3OK;
  }
};

void BM_Fmi3GetFloat64(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Loaded b;
  if (!b.create(n)) {
    state.SkipWithError("no instance");
    return;
  }
  std::vector<double> values(n);
  const fmi3Instance handle = b.instance->handle();
  fmi3GetFloat64TYPE* get = b.instance->f().fmi3GetFloat64;
  for (auto _ : state) {
    if (get(handle, b.refs.data(), n, values.data(), n) != fmi3OK) {
      state.SkipWithError("fmi3GetFloat64 failed");
      break;
    }
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fmi3GetFloat64)->Arg(1)->Arg(100);

void BM_Fmi3SetFloat64(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Loaded b;
  if (!b.create(n)) {
    state.SkipWithError("no instance");
    return;
  }
  std::vector<double> values(n, 1.5);
  const fmi3Instance handle = b.instance->handle();
  fmi3SetFloat64TYPE* set = b.instance->f().fmi3SetFloat64;
  for (auto _ : state) {
    values[0] += 1.0;
    if (set(handle, b.refs.data(), n, values.data(), n) != fmi3OK) {
      state.SkipWithError("fmi3SetFloat64 failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Fmi3SetFloat64)->Arg(1)->Arg(100);

// The same model's reals in process: its instance memory read and written in place.
struct Direct {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> instance;
  double* reals = nullptr;

  bool create() {
    auto made = kit::KitInstance::create(qbx_kit_decay, dir.path(),
                                         generated_model::generated(VARIABLES));
    if (!made) return false;
    instance = std::move(*made);
    reals = instance->data()->slots[0]->realValues;
    return reals != nullptr;
  }
};

void BM_DirectRead(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Direct d;
  if (!d.create()) {
    state.SkipWithError("no instance");
    return;
  }
  std::vector<double> values(n);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.reals);
    std::memcpy(values.data(), d.reals, n * sizeof(double));
    benchmark::DoNotOptimize(values.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectRead)->Arg(1)->Arg(100);

void BM_DirectWrite(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Direct d;
  if (!d.create()) {
    state.SkipWithError("no instance");
    return;
  }
  std::vector<double> values(n, 1.5);
  for (auto _ : state) {
    values[0] += 1.0;
    benchmark::DoNotOptimize(values.data());
    std::memcpy(d.reals, values.data(), n * sizeof(double));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DirectWrite)->Arg(1)->Arg(100);

}  // namespace
