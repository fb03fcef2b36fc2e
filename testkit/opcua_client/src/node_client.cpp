#include "quarbel_testkit/node_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

extern char** environ;

namespace quarbel_testkit {

const nlohmann::json* NodeRun::step(std::string_view name) const {
  for (const auto& s : steps)
    if (s.contains("step") && s["step"] == name) return &s;
  return nullptr;
}

bool node_client_installed() {
  return std::filesystem::exists(std::string(QUARBEL_OPCUA_CLIENT_DIR) +
                                 "/node_modules/node-opcua-client/package.json");
}

NodeRun run_node_client(const std::string& endpoint_url, const std::string& pki_name,
                        const std::string& scenario, const std::vector<std::string>& args,
                        int timeout_ms, const std::string& script) {
  const std::string pki = std::string(QUARBEL_OPCUA_CLIENT_PKI) + "/" + pki_name;
  std::filesystem::create_directories(pki);
  std::vector<std::string> all = {endpoint_url, pki, scenario};
  all.insert(all.end(), args.begin(), args.end());
  return run_node_script(script, all, timeout_ms);
}

NodeRun run_node_script(const std::string& script, const std::vector<std::string>& args,
                        int timeout_ms) {
  NodeRun run;
  if (!node_client_installed()) return run;
  std::vector<std::string> argv_s = {"node", std::string(QUARBEL_OPCUA_CLIENT_DIR) + "/" + script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return run;
  }
  run.started = true;
  std::string text;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    auto parsed = line.starts_with("{") ? nlohmann::json::parse(line, nullptr, false)
                                        : nlohmann::json(nlohmann::json::value_t::discarded);
    if (!parsed.is_discarded())
      run.steps.push_back(std::move(parsed));
    else
      run.log += line + "\n";
  }
  return run;
}

}  // namespace quarbel_testkit
