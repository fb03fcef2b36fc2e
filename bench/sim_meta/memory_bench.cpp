// The driver's model-memory access against raw access to one host array.
//
// Single words: read_f64 / write_f64 in a directly addressable page and through the engine's
// copy (no page map), beside a plain load and store. Blocks: mem_write of 100 and 1000 states
// in place and through the engine's copy, beside memcpy of the same bytes.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "../raw_access_bench.hpp"

#include "quarbel_sim_meta/memory.hpp"
#include "quarbel_testkit/fake_engine.hpp"

namespace {

namespace driver = quarbel_sim_meta::driver;
using quarbel_sim_meta::Layout;
using quarbel_sim_meta::LayoutCounts;
using quarbel_testkit::fake_engine::FakeEngine;
using quarbel_testkit::fake_engine::Options;

Layout layout_of(std::uint32_t states) {
  LayoutCounts c;
  c.states = states;
  c.other_reals = 4;
  return Layout::build(c, {});
}

FakeEngine engine_of(std::uint32_t states, bool page_map) {
  Options o;
  o.layout = layout_of(states);
  o.has_page_map = page_map;
  return FakeEngine(o);
}

void BM_ReadF64(benchmark::State& state) {
  FakeEngine e = engine_of(8, state.range(0) != 0);
  for (auto _ : state) {
    quarbel::Result<double> v = driver::read_f64(e, 32);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ReadF64)->ArgName("page_map")->Arg(1)->Arg(0);

void BM_WriteF64(benchmark::State& state) {
  FakeEngine e = engine_of(8, state.range(0) != 0);
  double v = 2.5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    quarbel::Status s = driver::write_f64(e, 32, v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteF64)->ArgName("page_map")->Arg(1)->Arg(0);

void BM_Memcpy(benchmark::State& state) {
  const auto states = static_cast<std::size_t>(state.range(0));
  std::vector<double> source(states, 1.25), target(states + 8);
  for (auto _ : state) {
    std::memcpy(target.data() + 1, source.data(), 8 * states);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * states));
}
BENCHMARK(BM_Memcpy)->ArgName("states")->Arg(100)->Arg(1000);

void BM_WriteStates(benchmark::State& state) {
  const auto states = static_cast<std::uint32_t>(state.range(0));
  FakeEngine e = engine_of(states, state.range(1) != 0);
  std::vector<double> source(states, 1.25);
  const auto bytes = std::as_bytes(std::span(source));
  for (auto _ : state) {
    quarbel::Status s = driver::mem_write(e, e.layout().real_off, bytes);
    benchmark::DoNotOptimize(s);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * states));
}
BENCHMARK(BM_WriteStates)
    ->ArgNames({"states", "page_map"})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({100, 0})
    ->Args({1000, 0});

}  // namespace
