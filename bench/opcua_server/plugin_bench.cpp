// The embedded simulation server loaded by the testkit's classic loader, on a model of 10,000
// reals, run true and factor 0 (no pacing): output steps per second with no client, and with
// four node-opcua-client processes each reading 1,000 nodes per request in a loop with a 5 ms
// subscription to the time node. The simulation publishes the wall-clock time as its time, so
// the clients measure the delay from an update to its notification. Counters: steps per second
// of wall-clock time and of the simulation thread's CPU time; with clients also the requests and
// values read per second over all clients and the mean and largest notification delay.
//
// Needs node and testkit/opcua_client's node_modules (scripts/install-deps).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "quarbel_testkit/classic_loader.hpp"
#include "quarbel_testkit/node_client.hpp"
#include "ports.hpp"

namespace {

namespace cl = quarbel_testkit::classic_loader;
using qbopcua::testing::free_port;
using quarbel_testkit::NodeRun;

constexpr int reals = 10000;
constexpr int nodes_per_request = 1000;
constexpr double settle_s = 4;    // clients start, connect and subscribe
constexpr double measure_s = 10;  // then steps and reads are counted

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The calling thread's CPU time in seconds: on a loaded machine the steps per CPU second show
// what the clients cost the simulation apart from the time it is not scheduled.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void BM_StepsWhileClientsRead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  cl::Loader loader(cl::many_reals(reals), QBOPCUA_LIBRARY);
  loader.record().realTimeScalingFactor = 0.0;
  const int port = free_port();
  if (!loader.error().empty() || !loader.start(port)) {
    state.SkipWithError(loader.error().c_str());
    return;
  }
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
  const NodeRun run_true = quarbel_testkit::run_node_client(url, "bench.plugin", "control", {"run"}, 60000, "plugin.js");
  if (run_true.step("control") == nullptr) {
    state.SkipWithError("the client could not write run (is node_modules installed?)");
    return;
  }
  for (auto _ : state) {
    const double start = wall_seconds() + (clients > 0 ? settle_s : 1);
    const double end = start + measure_s;
    const auto ms = [](double s) { return std::to_string(static_cast<long long>(s * 1000)); };
    std::vector<NodeRun> loads(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        loads[static_cast<std::size_t>(c)] = quarbel_testkit::run_node_script(
            "plugin_load.js",
            {url, std::string(QUARBEL_OPCUA_BENCH_PKI) + "/client" + std::to_string(c),
             std::to_string(100000000 + c * nodes_per_request), std::to_string(nodes_per_request), ms(start), ms(end)},
            static_cast<int>((settle_s + measure_s + 60) * 1000));
      });
    loader.wait();
    long steps = 0;
    double cpu_start = -1;
    for (double t = wall_seconds(); t < end; t = wall_seconds()) {
      loader.advance(1e-3);
      loader.update(t);
      if (t < start) continue;
      if (cpu_start < 0) cpu_start = thread_cpu_seconds();
      ++steps;
    }
    const double cpu = thread_cpu_seconds() - cpu_start;
    for (auto& t : threads) t.join();
    state.SetIterationTime(measure_s);
    state.counters["steps_per_s"] = static_cast<double>(steps) / measure_s;
    state.counters["steps_per_cpu_s"] = static_cast<double>(steps) / cpu;
    double requests = 0, values = 0, notifications = 0, delay_sum = 0, delay_max = 0;
    for (const auto& l : loads) {
      const auto* r = l.step("load");
      if (r == nullptr || !(*r)["ok"].get<bool>()) {
        state.SkipWithError("a client failed");
        return;
      }
      requests += (*r)["requests"].get<double>();
      values += (*r)["values"].get<double>();
      const double n = (*r)["notifications"].get<double>();
      notifications += n;
      if (n > 0) delay_sum += n * (*r)["delayMeanMs"].get<double>();
      delay_max = std::max(delay_max, (*r)["delayMaxMs"].get<double>());
    }
    if (clients > 0) {
      state.counters["requests_per_s"] = requests / measure_s;
      state.counters["values_per_s"] = values / measure_s;
      state.counters["notifications_per_s"] = notifications / measure_s;
      state.counters["delay_mean_ms"] = notifications > 0 ? delay_sum / notifications : 0;
      state.counters["delay_max_ms"] = delay_max;
    }
  }
  loader.finish();
}
BENCHMARK(BM_StepsWhileClientsRead)->ArgName("clients")->Arg(0)->Arg(4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
