// The embedded simulation server loaded by the testkit's classic loader, on a model of 10,000
// reals, run true and factor 0 (no pacing): output steps per second with no client, and with
// four node-opcua-client processes each reading 1,000 nodes per request in a loop with a 5 ms
// subscription to the time node. The simulation publishes the wall-clock time as its time, so
// the clients measure the delay from an update to its notification. Counters: steps per second
// of wall-clock time and of the simulation thread's CPU time; with clients also the requests and
// values read per second over all clients and the mean and largest notification delay.
//
// The control, BM_StepsBesideSpinners/spinners:5: no client, but five processes that only spin
// (touching nothing of the server) for the same window, as many busy cores as the clients case
// keeps busy (four clients and the server thread). On a machine whose cores are shared, busy
// cores slow the simulation thread whatever they do; the control measures that share alone.
//
// How to read the cases (they run in this order: clients:0, spinners:5, clients:4):
// - busy_cpus: CPU seconds per second the other processes and threads spent in the window (the
//   clients and the server thread; the spinners). The control is fair when its figure is at
//   least the clients case's.
// - clients:4's vs_no_clients: its steps_per_s over the median of clients:0's; the goal
//   (within 5 %) reads it as >= 0.95. This mixes the plug-in's cost with the machine's.
// - clients:4's vs_control: its steps_per_s over the median of spinners:5's: what the clients
//   cost the simulation beyond the same number of busy cores, the plug-in's own share.
// - the _cpu variants: the same ratios of steps per CPU second of the simulation thread (time
//   it was not scheduled left out).
// The ratios appear only when the cases they divide by ran before in the same process; with
// --benchmark_repetitions=N each repetition of clients:4 is divided by the medians so far.
// The machine's speed drifts over a run (one case's repetitions can move by 15 % in a minute), so
// cases run one after the other compare different stretches of time. To judge the goal run
// --benchmark_repetitions=4 --benchmark_enable_random_interleaving=true and compare the three
// cases' steps_per_s medians (the ratios above are then taken against whatever ran before).
//
// Needs node and testkit/opcua_client's node_modules (scripts/install-deps).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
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

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The calling thread's CPU time in seconds: on a loaded machine the steps per CPU second show
// what the clients cost the simulation apart from the time it is not scheduled.
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// The CPU seconds of this process's child processes that are still running (user and system
// time from /proc/<pid>/stat).
double children_cpu_seconds() {
  const long self = static_cast<long>(getpid());
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char text[1024];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // After the command's closing parenthesis: state, ppid, then fields 5..13, utime, stime.
    const char* close = std::strrchr(text, ')');
    long ppid = 0;
    unsigned long utime = 0, stime = 0;
    if (close != nullptr &&
        std::sscanf(close + 1, " %*c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ppid, &utime, &stime) == 3 &&
        ppid == self)
      total += static_cast<double>(utime + stime) / tick;
  }
  closedir(dir);
  return total;
}

// Processes that only spin until the object ends: no contact with the server or the model.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
};

// The loader started on the model, run set true by a client; error() says why not.
struct Server {
  cl::Loader loader{cl::many_reals(reals), QBOPCUA_LIBRARY};
  std::string url;
  std::string error;

  Server() {
    loader.record().realTimeScalingFactor = 0.0;
    const int port = free_port();
    if (!loader.error().empty() || !loader.start(port)) {
      error = loader.error().empty() ? "the plug-in did not start" : loader.error();
      return;
    }
    url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    const NodeRun run_true = quarbel_testkit::run_node_client(url, "bench.plugin", "control", {"run"}, 60000, "plugin.js");
    if (run_true.step("control") == nullptr) error = "the client could not write run (is node_modules installed?)";
  }
  ~Server() { loader.finish(); }
};

struct Stepped {
  long steps = 0;
  double cpu_s = 0;   // the simulation thread's
  double busy_s = 0;  // the other threads' and the child processes'
};

// Steps with the wall-clock time as the simulation time until `end`, counting from `start`.
Stepped step_until(cl::Loader& loader, double start, double end) {
  Stepped r;
  loader.wait();
  double cpu_start = -1, others_start = 0;
  for (double t = wall_seconds(); t < end; t = wall_seconds()) {
    loader.advance(1e-3);
    loader.update(t);
    if (t < start) continue;
    if (cpu_start < 0) {
      cpu_start = thread_cpu_seconds();
      others_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start + children_cpu_seconds();
    }
    ++r.steps;
  }
  const double cpu = thread_cpu_seconds();
  r.cpu_s = cpu - cpu_start;
  r.busy_s = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu + children_cpu_seconds() - others_start;
  return r;
}

// The rates of the cases other cases are divided by, in this process.
struct Rates {
  std::vector<double> wall, cpu;
  void add(const Stepped& s) {
    wall.push_back(static_cast<double>(s.steps) / measure_s);
    cpu.push_back(static_cast<double>(s.steps) / s.cpu_s);
  }
  static std::optional<double> median(std::vector<double> v) {
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
};
Rates no_client_rates, control_rates;

void report_steps(benchmark::State& state, const Stepped& s) {
  state.SetIterationTime(measure_s);
  state.counters["steps_per_s"] = static_cast<double>(s.steps) / measure_s;
  state.counters["steps_per_cpu_s"] = static_cast<double>(s.steps) / s.cpu_s;
  state.counters["busy_cpus"] = s.busy_s / measure_s;
}

void report_ratios(benchmark::State& state, const Stepped& s, const Rates& base, const char* name) {
  const std::optional<double> wall = Rates::median(base.wall), cpu = Rates::median(base.cpu);
  if (!wall || !cpu) return;
  state.counters[name] = static_cast<double>(s.steps) / measure_s / *wall;
  state.counters[std::string(name) + "_cpu"] = static_cast<double>(s.steps) / s.cpu_s / *cpu;
}

void BM_StepsWhileClientsRead(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  Server server;
  if (!server.error.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  const std::string& url = server.url;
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
    const Stepped stepped = step_until(server.loader, start, end);
    for (auto& t : threads) t.join();
    report_steps(state, stepped);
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
      report_ratios(state, stepped, no_client_rates, "vs_no_clients");
      report_ratios(state, stepped, control_rates, "vs_control");
    } else {
      no_client_rates.add(stepped);
    }
  }
}

// The control: as clients:0, with `spinners` spinning processes through the settle time and the
// window, as the clients case has its clients.
void BM_StepsBesideSpinners(benchmark::State& state) {
  Server server;
  if (!server.error.empty()) {
    state.SkipWithError(server.error.c_str());
    return;
  }
  for (auto _ : state) {
    const double start = wall_seconds() + settle_s;
    const Spinners spinners(static_cast<int>(state.range(0)));
    if (spinners.count() != state.range(0)) {
      state.SkipWithError("could not start the spinning processes");
      return;
    }
    const Stepped stepped = step_until(server.loader, start, start + measure_s);
    report_steps(state, stepped);
    report_ratios(state, stepped, no_client_rates, "vs_no_clients");
    control_rates.add(stepped);
  }
}

// Registered one by one so that the cases run in the order the ratios need.
BENCHMARK(BM_StepsWhileClientsRead)->ArgName("clients")->Arg(0)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_StepsBesideSpinners)->ArgName("spinners")->Arg(5)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);
BENCHMARK(BM_StepsWhileClientsRead)->ArgName("clients")->Arg(4)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kSecond);

}  // namespace
