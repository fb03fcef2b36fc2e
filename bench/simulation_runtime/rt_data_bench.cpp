// The instance memory of a kit instance against raw access to one host array.
//
// Single words: an 8-byte read and write of a state through the page map and through the slow
// path, beside a plain load and store. Blocks: reads and writes of 100 and 1000 states through
// the memory, beside memcpy of the same bytes between two host arrays.
#include <benchmark/benchmark.h>

#include "../raw_access_bench.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarbel_simulation_runtime/rt_data.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "rt_data_fixture.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace kit = quarbel_testkit::models;
namespace w = quarbel_testkit::init_writer;

// The decay model with n states, each with its derivative, and its instance memory.
struct Subject {
  testkit::TempDir dir;
  std::unique_ptr<kit::KitInstance> instance;
  rt_data_fixture::Memory memory;

  explicit Subject(int n) {
    w::Contents c = kit::init_contents(qbx_kit_decay);
    c.variables.clear();
    for (int i = 0; i < n; ++i) {
      w::Variable x = w::variable("x" + std::to_string(i), w::R_STA);
      x.start = {{1.0 + i}};
      c.variables.push_back(x);
    }
    for (int i = 0; i < n; ++i) {
      c.variables.push_back(w::variable("der(x" + std::to_string(i) + ")", w::R_DER));
    }
    w::set_counts_from_contents(c);
    auto created = kit::KitInstance::create(qbx_kit_decay, dir.path(), c);
    if (created) {
      instance = std::move(*created);
      memory = rt_data_fixture::memory_of(instance->data());
    }
  }
  bool ok() const { return instance != nullptr && memory.rt->direct_map().has_value(); }
};

Subject& subject(int n) {
  static Subject hundred(100), thousand(1000);
  return n == 100 ? hundred : thousand;
}

void BM_ReadWord(benchmark::State& state) {
  Subject& s = subject(100);
  if (!s.ok()) return state.SkipWithError("no instance memory");
  const bool slow = state.range(0) != 0;
  auto& rt = *s.memory.rt;
  double v = 0;
  auto out = std::as_writable_bytes(std::span(&v, 1));
  for (auto _ : state) {
    auto status = slow ? rt.read_slow(32, out) : rt.read(32, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadWord)->ArgName("slow")->Arg(0)->Arg(1);

void BM_WriteWord(benchmark::State& state) {
  Subject& s = subject(100);
  if (!s.ok()) return state.SkipWithError("no instance memory");
  const bool slow = state.range(0) != 0;
  auto& rt = *s.memory.rt;
  double v = 2.5;
  const auto in = std::as_bytes(std::span(&v, 1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    auto status = slow ? rt.write_slow(32, in) : rt.write(32, in);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteWord)->ArgName("slow")->Arg(0)->Arg(1);

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<double> from(n, 1.5), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n * sizeof(double));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(double)));
}
BENCHMARK(BM_Memcpy)->ArgName("states")->Arg(100)->Arg(1000);

// The same copy out of the instance's own value array: the storage's share of the difference.
void BM_MemcpyFromInstance(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Subject& s = subject(n);
  if (!s.ok()) return state.SkipWithError("no instance memory");
  std::vector<double> to(static_cast<std::size_t>(n));
  const double* from = s.instance->reals();
  benchmark::DoNotOptimize(from);
  for (auto _ : state) {
    std::memcpy(to.data(), from, to.size() * sizeof(double));
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * sizeof(double)));
}
BENCHMARK(BM_MemcpyFromInstance)->ArgName("states")->Arg(100)->Arg(1000);

void BM_ReadStates(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Subject& s = subject(n);
  if (!s.ok()) return state.SkipWithError("no instance memory");
  std::vector<double> to(static_cast<std::size_t>(n));
  auto out = std::as_writable_bytes(std::span(to));
  auto& rt = *s.memory.rt;
  for (auto _ : state) {
    auto status = rt.read(8, out);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ReadStates)->ArgName("states")->Arg(100)->Arg(1000);

void BM_WriteStates(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  Subject& s = subject(n);
  if (!s.ok()) return state.SkipWithError("no instance memory");
  std::vector<double> from(static_cast<std::size_t>(n), 1.5);
  const auto in = std::as_bytes(std::span(from));
  auto& rt = *s.memory.rt;
  for (auto _ : state) {
    auto status = rt.write(8, in);
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_WriteStates)->ArgName("states")->Arg(100)->Arg(1000);

}  // namespace
