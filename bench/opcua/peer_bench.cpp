// node-opcua-client processes reading 1,000 Double data-source nodes per request in a loop,
// from one and from four processes at once, against our server and against node-opcua-server
// (testkit/opcua_client's peer_server.js) publishing the same nodes. The client is the same, so
// the difference is the server's. Counters: requests and values per second over all clients,
// and the server's CPU time per value (our server thread's; the peer process's).
//
// Needs node and testkit/opcua_client's node_modules (scripts/install-deps).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qbx_opcua/server.hpp"
#include "test_space.hpp"

extern char** environ;

namespace {

using namespace qbx_opcua;

constexpr std::size_t nodes_per_request = 1000;
constexpr int loop_ms = 5000;
const std::string client_dir = QUARBEL_OPCUA_CLIENT_DIR;
const std::string pki_dir = QUARBEL_OPCUA_BENCH_PKI;

// A node process with its standard output (and optionally its standard input) on pipes.
struct NodeProcess {
  pid_t pid = -1;
  int out = -1;
  int in = -1;

  // node <script> <a> <pki folder> <more>...: the PKI folder is made here.
  static NodeProcess start(std::vector<std::string> args, bool with_input) {
    NodeProcess p;
    std::filesystem::create_directories(args.at(2));
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (with_input && pipe2(in, O_CLOEXEC) != 0)) return p;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (with_input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (posix_spawnp(&p.pid, "node", &actions, nullptr, argv.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    p.out = out[0];
    if (with_input) {
      close(in[0]);
      p.in = in[1];
    }
    return p;
  }
  // The next JSON line with a "step", or null at the end of the output.
  nlohmann::json next_step() {
    std::string line;
    char c;
    while (read(out, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("{")) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.contains("step")) return j;
      }
      line.clear();
    }
    return nullptr;
  }
  void finish() {
    if (in >= 0) close(in);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (out >= 0) close(out);
  }
  // The process's user and system CPU time in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoull(f);
      if (i == 15) stime = std::stoull(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

double thread_cpu_seconds(std::thread& t) {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Runs `clients` read loops against `url`; sums their requests and values, the longest loop's
// time in seconds.
struct LoopTotals {
  double requests = 0, values = 0, seconds = 0;
  bool ok = true;
};
LoopTotals run_clients(const std::string& url, int clients) {
  std::vector<NodeProcess> loops;
  for (int i = 0; i < clients; ++i)
    loops.push_back(NodeProcess::start({client_dir + "/read_loop.js", url, pki_dir + "/client" + std::to_string(i),
                                        "1000", std::to_string(nodes_per_request), std::to_string(loop_ms)},
                                       false));
  LoopTotals t;
  for (auto& p : loops) {
    auto step = p.next_step();
    p.finish();
    if (step.is_null() || !step.value("ok", false)) {
      t.ok = false;
      continue;
    }
    t.requests += step["requests"].get<double>();
    t.values += step["values"].get<double>();
    t.seconds = std::max(t.seconds, step["ms"].get<double>() / 1000);
  }
  return t;
}

void report(benchmark::State& state, const LoopTotals& t, double server_cpu) {
  if (!t.ok || t.seconds <= 0) {
    state.SkipWithError("a client failed (is node_modules installed?)");
    return;
  }
  state.SetIterationTime(t.seconds);
  state.counters["requests_per_s"] = t.requests / t.seconds;
  state.counters["values_per_s"] = t.values / t.seconds;
  state.counters["server_cpu_ns_per_value"] = 1e9 * server_cpu / t.values;
}

void BM_OurServer(benchmark::State& state) {
  ServerConfig config;
  config.listen_address = "127.0.0.1";
  config.port = 0;
  Logger logger(LogLevel::Warning, stderr);
  Server server(config, &logger);
  testing::TestRecord record;
  testing::add_test_nodes(server.address_space(), record, nodes_per_request);
  if (!server.listen()) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> running{true};
  std::thread thread([&] { server.run(running); });
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server.port());
  for (auto _ : state) {
    const double cpu0 = thread_cpu_seconds(thread);
    const LoopTotals t = run_clients(url, static_cast<int>(state.range(0)));
    report(state, t, thread_cpu_seconds(thread) - cpu0);
  }
  running = false;
  thread.join();
}
BENCHMARK(BM_OurServer)->ArgName("clients")->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PeerServer(benchmark::State& state) {
  const int port = 48400 + static_cast<int>(getpid() % 500);
  NodeProcess peer = NodeProcess::start({client_dir + "/peer_server.js", std::to_string(port), pki_dir + "/peer",
                                         std::to_string(nodes_per_request)},
                                        true);
  const auto listening = peer.next_step();
  if (listening.is_null() || !listening.value("ok", false)) {
    peer.finish();
    state.SkipWithError("the peer did not start");
    return;
  }
  const std::string url = listening["url"];
  for (auto _ : state) {
    const double cpu0 = peer.cpu_seconds();
    const LoopTotals t = run_clients(url, static_cast<int>(state.range(0)));
    report(state, t, peer.cpu_seconds() - cpu0);
  }
  peer.finish();
}
BENCHMARK(BM_PeerServer)->ArgName("clients")->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
