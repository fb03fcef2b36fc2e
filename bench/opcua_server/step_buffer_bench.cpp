// What readers on another thread cost the thread that publishes steps into qbopcua::StepBuffer,
// apart from what any busy thread beside it costs: one publish of 10,000 reals per iteration
// (the plug-in benchmark's model) with
//   other:0  no other thread,
//   other:1  a thread reading 1,000 consecutive reals from the buffer in a loop, as the server
//            thread answers a client's read request, without pause,
//   other:2  a thread only spinning on a counter of its own (no contact with the buffer),
//   other:3  a thread reading as other:1 but one value about every microsecond, spinning between
//            reads as other:2 does: about the pace of the server thread answering four clients.
// other:1 against other:2 is what the shared cache lines (the published index, the reader
// counts, the buffers' lines the reader holds) cost a step; other:2 against other:0 is the
// machine's share (frequency, caches, memory) of a second busy core. The readers' counter is the
// values they read per second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "qbopcua/step_buffer.hpp"

namespace {

constexpr std::size_t reals = 10000;
constexpr std::size_t read_span = 1000;
constexpr int pause_spins = 2000;  // about a microsecond between two reads of other:3

void BM_Publish(benchmark::State& state) {
  const int other = static_cast<int>(state.range(0));
  qbopcua::StepBuffer buffer;
  buffer.reset(reals, 0, 0);
  std::vector<double> values(reals, 1.0);
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> read{0};
  std::thread thread;
  if (other == 1 || other == 3) {
    const int pause = other == 3 ? pause_spins : 0;
    thread = std::thread([&, pause] {
      std::uint64_t n = 0;
      double sum = 0;
      while (!done.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < read_span; ++i) {
          sum += buffer.real(i);
          for (int k = 0; k < pause; ++k) benchmark::DoNotOptimize(k);
        }
        n += read_span;
      }
      benchmark::DoNotOptimize(sum);
      read.store(n);
    });
  } else if (other == 2) {
    thread = std::thread([&] {
      std::uint64_t n = 0;
      while (!done.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++n);
    });
  }
  double time = 0;
  for (auto _ : state) {
    time += 1;
    values[0] = time;
    buffer.publish(time, values.data(), nullptr, nullptr);
  }
  done = true;
  if (thread.joinable()) thread.join();
  state.SetItemsProcessed(state.iterations());
  if (other == 1 || other == 3) state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(read.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Publish)->ArgName("other")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->UseRealTime()->MinTime(1.0);

}  // namespace
