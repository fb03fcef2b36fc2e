// Entering and leaving an FMU instance, which every FMI call does once, against the bare pair of
// driver thread-state swaps it makes: one instance entered again and again, and two instances
// entered in turn. Goal: one instance under twice the bare pair, and no allocation.

#include <benchmark/benchmark.h>

#include <memory>

#include "quarbel_sim_meta/thread_state.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_testkit/fmu_resources.hpp"
#include "testkit/heap_peak.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;
namespace fr = quarbel_testkit::fmu_resources;

std::unique_ptr<native::Native> instance(const testkit::TempDir& dir, const char* name) {
  return native::Native::instantiate(name, qbx_kit_decay.guid, dir.path(), {2, 0}, false,
                                     native::Logger::fmi3(nullptr, nullptr), "bench");
}

void BM_BareThreadStateSwapPair(benchmark::State& state) {
  quarbel_sim_meta::driver::ThreadState parked;
  for (auto _ : state) {
    parked.swap();
    parked.swap();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareThreadStateSwapPair);

void BM_EnterLeaveOneInstance(benchmark::State& state) {
  testkit::TempDir dir;
  if (!fr::write(qbx_kit_decay, dir.path())) state.SkipWithError("no resources");
  fr::select(qbx_kit_decay);
  auto x = instance(dir, "x");
  if (!x) {
    state.SkipWithError("no instance");
    return;
  }
  x->enter();
  x->leave();
  testkit::heap_peak::reset();
  const std::size_t before = testkit::heap_peak::peak();
  for (auto _ : state) {
    x->enter();
    x->leave();
    benchmark::ClobberMemory();
  }
  if (testkit::heap_peak::peak() != before) state.SkipWithError("entering allocated");
  native::Native::free(std::move(x));
}
BENCHMARK(BM_EnterLeaveOneInstance);

void BM_AlternateTwoInstances(benchmark::State& state) {
  testkit::TempDir dir;
  if (!fr::write(qbx_kit_decay, dir.path())) state.SkipWithError("no resources");
  fr::select(qbx_kit_decay);
  auto x = instance(dir, "instance x of the benchmark");
  auto y = instance(dir, "instance y of the benchmark");
  if (!x || !y) {
    state.SkipWithError("no instance");
    return;
  }
  for (auto* n : {x.get(), y.get()}) {
    n->enter();
    n->leave();
  }
  testkit::heap_peak::reset();
  const std::size_t before = testkit::heap_peak::peak();
  for (auto _ : state) {
    x->enter();
    x->leave();
    y->enter();
    y->leave();
    benchmark::ClobberMemory();
  }
  if (testkit::heap_peak::peak() != before) state.SkipWithError("entering allocated");
  native::Native::free(std::move(y));
  native::Native::free(std::move(x));
}
BENCHMARK(BM_AlternateTwoInstances);

}  // namespace
