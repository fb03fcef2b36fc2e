// Runs testkit/opcua_client/session.js (node-opcua-client) with a time limit and gathers the
// JSON objects it writes one per line; the client's own log lines are kept apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarbel_testkit {

struct NodeRun {
  bool started = false;   // node and node_modules were found and the script ran
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;
  std::vector<nlohmann::json> steps;  // the script's JSON lines
  std::string log;                    // every other line

  // The step named `name`, or null.
  const nlohmann::json* step(std::string_view name) const;
};

// True when node_modules holds the pinned client (scripts/install-deps installs it).
bool node_client_installed();

// node <script of testkit/opcua_client> <args>, its output gathered as above.
NodeRun run_node_script(const std::string& script, const std::vector<std::string>& args,
                        int timeout_ms);

// node <script> <endpoint_url> <pki folder of `pki_name` in the build tree> <scenario> <args>:
// session.js (sessions and logins) or services.js (browse, read, write, subscriptions).
NodeRun run_node_client(const std::string& endpoint_url, const std::string& pki_name,
                        const std::string& scenario, const std::vector<std::string>& args,
                        int timeout_ms, const std::string& script = "session.js");

}  // namespace quarbel_testkit
