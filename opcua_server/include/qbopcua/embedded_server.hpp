// The plug-in's state and its parts, for the entries and their tests: the nodes it publishes
// (builders), the data-source callbacks the server thread calls, and the accepted logins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_fmu_paramdeps.h"
#include "qbopcua/qbopcua.h"
#include "qbopcua/step_buffer.hpp"
#include "qbx_opcua/server.hpp"

namespace qbopcua {

// Node identifiers: control nodes ns=0;i=10000.., scalars ns=1;i=kind*1e8+index, aliases
// ns=1;i=kind*1e8+5e7+ordinal.
inline constexpr std::uint32_t kind_stride = 100000000;
inline constexpr std::uint32_t alias_base = 50000000;
inline constexpr std::int64_t max_per_kind = 49999999;
inline constexpr std::uint32_t step_id = 10000, run_id = 10001, factor_id = 10002,
                               stop_time_id = 10003, time_id = 10004, terminate_id = 10005;

// Who may do what (the settings file named by QUARBEL_OPCUA_SETTINGS).
struct Settings {
  enum class Anonymous { Off, Read, Local, On };
  std::string listen = "0.0.0.0";
  Anonymous anonymous = Anonymous::Local;
  std::vector<qbx_opcua::UserCredential> users;
  std::string certificate, key;
};
// Reads a settings text; an error gives the reason (the caller then uses restrictive()).
quarbel::Result<Settings> parse_settings(const std::string& text);
// Anonymous read-only, no users: what an unreadable or malformed file means.
Settings restrictive_settings();
// The settings QUARBEL_OPCUA_SETTINGS names (defaults when it is unset); a file that cannot be
// read or parsed gives restrictive_settings() and `warning` says why.
Settings load_settings(std::string& warning);
// Whether a session of `identity` may write under `settings`.
bool write_allowed(const Settings& settings, const qbx_opcua::Identity& identity);
// True for a loopback peer ("127.x.y.z:port", "[::1]:port", "[::ffff:127.x.y.z]:port").
bool is_loopback(const std::string& peer_address);

struct EmbeddedServer {
  qbopcua_instance* instance = nullptr;
  std::unique_ptr<qbx_opcua::Logger> logger;
  std::unique_ptr<qbx_opcua::Server> server;
  std::atomic<bool> running{false};
  Settings settings;

  // Control mutex with the condition variable.
  std::mutex control;
  std::condition_variable wake;
  bool run = false, step = false, terminate = false, saved_stop = false;
  // Set by the server thread when its loop fails; read under the control mutex.
  bool failed = false;
  std::string failure;

  std::thread thread;
  int thread_result = 0;
  std::uint16_t port = 0;

  // Write mutex: inputs, pending states and parameters, their flags and the factor.
  std::mutex write;
  std::vector<double> inputs;
  int inputs_changed = 0;
  std::vector<std::int32_t> state_mark;
  std::vector<double> state_value;
  int states_changed = 0;
  std::vector<double> pending[3];         // real, integer, boolean parameters
  std::vector<std::uint8_t> pending_mark[3];
  int params_changed = 0;
  double factor = 0;

  // Counts the changes an update must take in: step, run, the factor, terminate, inputs,
  // states, parameters, a failure of the server thread. Each writer adds one after its change,
  // under the lock that guards it.
  std::atomic<std::uint64_t> changes{0};
  // The simulation thread's own: whether its last update ran with run true, changed nothing and
  // applied nothing, the count it saw before it, the factor it left and the terminate request it
  // saw. While the count and the factor stay so, an update takes no lock: nothing is pending.
  bool quiet = false;
  std::uint64_t quiet_changes = ~std::uint64_t{0};  // none yet: the first update takes the locks
  double quiet_factor = 0;
  bool quiet_terminate = false;
  // The values of kinds 1 to 3 and the time, as the simulation published them last; readers
  // take no lock and never delay a step.
  StepBuffer values;

  // Snapshot mutex: the parameter snapshots, which change only when parameter writes are applied.
  std::mutex snapshot;
  std::vector<double> param_reals;
  std::vector<std::int64_t> param_integers;
  std::vector<std::uint8_t> param_booleans;

  std::vector<std::int32_t> input_map[3];    // kinds 1 to 3
  std::vector<std::uint64_t> alias_table[6];  // kinds 1 to 6
  std::int32_t alias_count[6] = {0, 0, 0, 0, 0, 0};

  qbx_fmu_paramdeps_handle* deps = nullptr;
  std::vector<std::uint8_t> written;    // slot map length + 1
  std::vector<std::uint8_t> selection;  // entry count + 1

  qbopcua_update_fn update = nullptr;

  MODEL_DATA& model() const { return *instance->data.model; }
  SIM_STATE& state() const { return *instance->data.state; }
};

// What a record of one kind holds for the builders.
struct ArrayInfo {
  std::int64_t count = 0;  // element count
  const VarInfo* info = nullptr;
  std::int64_t first = 0;  // first scalar index
  qbx_dimension_record dims{0, nullptr};
};
// Scalar and record counts of a kind (1 to 6).
std::int64_t scalar_count(const EmbeddedServer& s, int kind);
std::int64_t record_count(const EmbeddedServer& s, int kind);
ArrayInfo arrayInfo(const MODEL_DATA& model, const SIM_STATE& state, int kind, std::int64_t record);

// Builders (0 on success, 1 on failure).
void addControlNode(EmbeddedServer& s, std::uint32_t id, const char* browse_name, const char* display_name,
                    const char* description, std::uint32_t type, qbx_opcua::ReadCallback read,
                    qbx_opcua::WriteCallback write);
int addVariables(EmbeddedServer& s, int kind);
int addAliases(EmbeddedServer& s, int variable_kind, int parameter_kind);
int addVariableNode(EmbeddedServer& s, int kind, std::uint32_t index, const char* name, const char* comment,
                    bool writable);
bool writable(const EmbeddedServer& s, int kind, std::int64_t index);

// Data-source callbacks, run on the server thread.
qbx_opcua::StatusCode readVariable(void* handle, const qbx_opcua::NodeId& node, bool, const qbx_opcua::String&,
                                   qbx_opcua::DataValue& value);
qbx_opcua::StatusCode writeVariable(void* handle, const qbx_opcua::NodeId& node, const qbx_opcua::String&,
                                    const qbx_opcua::DataValue& value);
qbx_opcua::StatusCode readBoolean(void* handle, const qbx_opcua::NodeId& node, bool, const qbx_opcua::String&,
                                  qbx_opcua::DataValue& value);
qbx_opcua::StatusCode writeBoolean(void* handle, const qbx_opcua::NodeId& node, const qbx_opcua::String&,
                                   const qbx_opcua::DataValue& value);
qbx_opcua::StatusCode readReal(void* handle, const qbx_opcua::NodeId& node, bool, const qbx_opcua::String&,
                               qbx_opcua::DataValue& value);
qbx_opcua::StatusCode writeReal(void* handle, const qbx_opcua::NodeId& node, const qbx_opcua::String&,
                                const qbx_opcua::DataValue& value);

// Stores the model's parameters into the snapshots (under the snapshot mutex when `lock`).
void storeParams(EmbeddedServer& s, bool lock);

}  // namespace qbopcua
