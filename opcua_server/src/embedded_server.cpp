// The embedded server: its start and stop, the buffered step values clients read
// (step_buffer.hpp), the step and run handshake, the nodes it publishes and the callbacks through which clients read and
// write them.
//
// Locks: control (with the condition variable), write and snapshot (the parameter snapshots),
// taken write before control and write before snapshot; the simulation thread never holds two.
// Publishing a step takes none, and neither does an update while running with nothing written
// (`changes`). The loader's update callback
// and the model's tunable-parameter callback may leave by a non-local jump: the entries call them
// with no lock held, from their own frames, which own nothing (every helper has returned).

#include <pthread.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <atomic>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_file.h"
#include "classic_runtime_support/qbx_init.h"
#include "qbopcua/embedded_server.hpp"

namespace qbopcua {

using namespace qbx_opcua;

namespace {

constexpr int input_path_flag = 50;

// "<file>:<line>: Bad OPC result" on standard error, then the status.
#define BAD_OPC(code) (std::fprintf(stderr, "%s:%d: Bad OPC result\n", __FILE__, __LINE__), (code))

BuiltinType builtin_of(int kind) {
  return kind == 1 || kind == 4 ? BuiltinType::Double : kind == 2 || kind == 6 ? BuiltinType::Boolean
                                                                              : BuiltinType::Int64;
}
std::uint32_t data_type_of(int kind) {
  return kind == 1 || kind == 4 ? ids::Double : kind == 2 || kind == 6 ? ids::Boolean : ids::Int64;
}
// Type code and variable scalar count of a parameter kind's value type (for dependency slots).
int type_code(int parameter_kind) { return parameter_kind == 4 ? 0 : parameter_kind == 5 ? 1 : 2; }
std::int64_t variables_of_type(const MODEL_DATA& m, int parameter_kind) {
  return parameter_kind == 4 ? m.realScalarCount : parameter_kind == 5 ? m.integerScalarCount : m.booleanScalarCount;
}
// Index 0..2 of the pending arrays of a parameter kind (4 real, 5 integer, 6 boolean).
int param_slot(int kind) { return kind - 4; }

bool differs(double a, double b) { return !(a == b); }  // a NaN on either side differs

std::uint8_t as_bool(std::int32_t v) { return v != 0 ? 1 : 0; }

// The value of a writable scalar as f64, or the refusal.
StatusCode scalar_value(const DataValue& dv, int kind, double& out) {
  if (!dv.value || !dv.value->is_scalar() || dv.value->type != builtin_of(kind) || dv.value->elements.empty())
    return status::BadTypeMismatch;
  const auto& e = dv.value->elements.front();
  switch (dv.value->type) {
    case BuiltinType::Double: out = std::get<double>(e); break;
    case BuiltinType::Boolean: out = std::get<bool>(e) ? 1 : 0; break;
    default: {
      const std::int64_t v = std::get<8>(e);
      // Integer inputs and parameters are i32 in the model.
      if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return status::BadOutOfRange;
      out = static_cast<double>(v);
    }
  }
  return status::Good;
}

struct Resolved {
  int kind = 0;
  std::int64_t target = 0;
  bool negate = false;
};

bool resolve(const EmbeddedServer& s, const NodeId& node, Resolved& r) {
  if (node.namespace_index != 1 || !node.is_numeric()) return false;
  const std::uint32_t id = node.numeric();
  r.kind = static_cast<int>(id / kind_stride);
  if (r.kind < 1 || r.kind > 6) return false;
  const std::uint32_t index = id % kind_stride;
  if (index < alias_base) {
    if (index >= scalar_count(s, r.kind)) return false;
    r.target = index;
    r.negate = false;
    return true;
  }
  const std::uint32_t ordinal = index - alias_base;
  if (ordinal >= static_cast<std::uint32_t>(s.alias_count[r.kind - 1])) return false;
  const std::uint64_t entry = s.alias_table[r.kind - 1][ordinal];
  const auto target = static_cast<std::int32_t>(entry & 0xFFFFFFFFu);
  if (target < 0) return false;
  r.target = target;
  r.negate = static_cast<std::int32_t>(entry >> 32) != 0;
  return true;
}

Variant variant_of(int kind, double real, std::int64_t integer, bool boolean) {
  switch (builtin_of(kind)) {
    case BuiltinType::Double: return Variant::scalar<BuiltinType::Double>(real);
    case BuiltinType::Boolean: return Variant::scalar<BuiltinType::Boolean>(boolean);
    default: return Variant::scalar<BuiltinType::Int64>(integer);
  }
}

// Publishes slot 0's values as the step at `time`.
void publish_slot(EmbeddedServer& s, double time) {
  const SIM_SLOT& slot = *s.instance->data.slots[0];
  s.values.publish(time, slot.realValues, slot.integerValues, slot.booleanValues);
}

// After a change an update must take in, made under its lock.
void changed(EmbeddedServer& s) { s.changes.fetch_add(1, std::memory_order_release); }

std::atomic_ref<std::int32_t> stop_switch(EmbeddedServer& s) { return std::atomic_ref<std::int32_t>(s.state().useStopTime); }

// The server thread: serves until running is cleared. Init has bound the port already, so that
// a client may connect as soon as init returns; a failure to bind ends the thread at once.
void threadWork(EmbeddedServer* s, quarbel::Status listened) {
  StatusCode code = status::Good;
  std::string cause;
  if (!listened) {
    code = status_of(listened.error());
    cause = "the OPC UA server could not listen on port " + std::to_string(s->port) + ": " + listened.error().message;
  } else if (s->server->run(s->running) != 0) {
    code = status::BadInternalError;
    cause = "the OPC UA server loop failed";
  }
  if (code == status::Good) {
    s->thread_result = 0;
    return;
  }
  s->logger->log(LogLevel::Info, LogCategory::Server, "UA_Server_run returned code: 0x%08x", code);
  s->thread_result = 1;
  {
    std::lock_guard lock(s->control);
    s->failed = true;
    s->failure = cause;
    changed(*s);
  }
  s->wake.notify_all();
}

// The control part of the handshake; what the entry must do afterwards.
struct Paced {
  bool call_update = false;
  bool running = false;  // run was true: the call did not wait
  double factor = 0;
  const char* failure = nullptr;  // owned by the state
};

Paced handshake(EmbeddedServer& s) {
  Paced p;
  {
    std::unique_lock lock(s.control);
    s.step = false;
    // A paused call waits for step or run, and then hands the factor on whether or not it changed.
    const bool paused = !s.run;
    if (paused) s.wake.wait(lock, [&] { return s.run || s.step || s.failed; });
    if (s.failed) {
      p.failure = s.failure.c_str();
      return p;
    }
    p.call_update = paused;
    p.running = !paused;
  }
  {
    std::lock_guard lock(s.write);
    p.factor = s.factor;
  }
  if (differs(p.factor, s.instance->realTimeScalingFactor)) p.call_update = true;
  return p;
}

struct Applied {
  int result = 0;
  bool parameters = false;
  bool terminating = false;
};

Applied apply_writes(EmbeddedServer& s, int* terminate) {
  Applied a;
  std::lock_guard lock(s.write);
  const MODEL_DATA& m = s.model();
  SIM_STATE& st = s.state();
  if (s.inputs_changed) {
    for (std::size_t i = 0; i < s.inputs.size(); ++i) st.inputValues[i] = s.inputs[i];
    s.inputs_changed = 0;
    a.result = 1;
  }
  if (s.states_changed) {
    double* reals = s.instance->data.slots[0]->realValues;
    for (std::size_t i = 0; i < s.state_mark.size(); ++i) {
      if (!s.state_mark[i]) continue;
      s.state_mark[i] = 0;
      reals[i] = s.state_value[i];
    }
    s.states_changed = 0;
    a.result = 1;
  }
  if (s.params_changed) {
    s.params_changed = 0;
    a.parameters = true;
    for (int kind = 4; kind <= 6; ++kind) {
      auto& marks = s.pending_mark[param_slot(kind)];
      auto& values = s.pending[param_slot(kind)];
      for (std::size_t i = 0; i < marks.size(); ++i) {
        if (!marks[i]) continue;
        marks[i] = 0;
        const double v = values[i];
        if (kind == 4) st.realParamValues[i] = v;
        else if (kind == 5) st.integerParamValues[i] = static_cast<std::int32_t>(std::trunc(v));
        else st.booleanParamValues[i] = v != 0 || std::isnan(v) ? 1 : 0;
        const std::uint64_t slot = static_cast<std::uint64_t>(variables_of_type(m, kind) + static_cast<std::int64_t>(i)) * 8 +
                                   static_cast<std::uint64_t>(type_code(kind));
        if (slot < s.written.size()) s.written[slot] = 1;
      }
    }
  }
  bool terminating;
  {
    std::lock_guard control(s.control);
    terminating = s.terminate;
  }
  if (terminating) *terminate = 1;
  a.terminating = terminating;
  return a;
}

std::uint64_t select_entries(EmbeddedServer& s) {
  if (s.deps == nullptr) return 0;
  const std::uint64_t n = qbx_fmu_paramdeps_select(s.deps, s.written.data(), s.selection.data());
  std::fill(s.written.begin(), s.written.begin() + static_cast<std::ptrdiff_t>(s.deps->slot_count), 0);
  return n;
}

void load_dependencies(EmbeddedServer& s) {
  const char* dir = qbx_flag[input_path_flag] != 0 && qbx_flagValue[input_path_flag] != nullptr
                        ? qbx_flagValue[input_path_flag]
                        : ".";
  const char* prefix = s.model().filePrefix != nullptr ? s.model().filePrefix : "";
  const std::string path = std::string(dir) + "/" + prefix + "_paramdeps.bin";
  if (!qbx_file_exists(path.c_str())) return;
  qbx_fmu_paramdeps_handle* h = qbx_fmu_paramdeps_load_file(path.c_str());
  if (h->error[0] != '\0') {
    warningStreamPrint(1, 0, "OPC UA: the parameters are read-only: %s", h->error);
    qbx_fmu_paramdeps_free(h);
    return;
  }
  if (h->global_flag == 0) {
    qbx_fmu_paramdeps_free(h);
    return;
  }
  qbx_fmu_paramdeps_resize(h, &s.model());
  s.deps = h;
  s.written.assign(h->slot_count + 1, 0);
  s.selection.assign(h->n_entries + 1, 0);
}

// The plug-in's access policy over the settings: sessions as the login settings say, writes as
// write_allowed says.
class PluginAccess : public AccessControl {
 public:
  explicit PluginAccess(const Settings& settings)
      : settings_(settings), logins_(settings.anonymous != Settings::Anonymous::Off, settings.users) {}
  StatusCode activate_session(const Identity& identity, const std::string& password,
                              const std::string& peer) override {
    return logins_.activate_session(identity, password, peer);
  }
  bool allow_write(const Identity& identity, const NodeId&) override { return write_allowed(settings_, identity); }
  bool offers_anonymous() const override { return logins_.offers_anonymous(); }
  bool offers_user_name() const override { return logins_.offers_user_name(); }

 private:
  Settings settings_;
  DefaultAccessControl logins_;
};

EmbeddedServer* start(qbopcua_instance* instance, double start_time, qbopcua_update_fn update, int port) {
  auto s = std::make_unique<EmbeddedServer>();
  s->logger = std::make_unique<Logger>(LogLevel::Info, stdout);
  std::string warning;
  s->settings = load_settings(warning);
  if (!warning.empty())
    s->logger->log(LogLevel::Warning, LogCategory::Security, "OPC UA settings: %s; anonymous sessions may only read",
                   warning.c_str());
  ServerConfig config;
  config.listen_address = s->settings.listen;
  s->port = static_cast<std::uint16_t>(port & 0xFFFF);
  config.port = s->port;
  config.limits.receive_buffer_size = config.limits.send_buffer_size = 65535;
  config.limits.min_publishing_interval_ms = 5.0;
  config.limits.min_sampling_interval_ms = 5.0;
  config.certificate_file = s->settings.certificate;
  config.private_key_file = s->settings.key;
  config.access_control = std::make_shared<PluginAccess>(s->settings);
  s->server = std::make_unique<Server>(config, s->logger.get());

  s->instance = instance;
  s->factor = instance->realTimeScalingFactor;
  s->update = update;
  s->running = true;
  s->saved_stop = stop_switch(*s).load() != 0;

  addControlNode(*s, step_id, "Quarbel.step", "step", "When set to true, the simulator takes a single step",
                 ids::Boolean, readBoolean, writeBoolean);
  addControlNode(*s, run_id, "Quarbel.run", "run",
                 "When set to true, the simulator keeps running until run is set to false", ids::Boolean,
                 readBoolean, writeBoolean);
  addControlNode(*s, factor_id, "Quarbel.realTimeScalingFactor", "realTimeScalingFactor",
                 "Real-time scaling factor. 1.0=real-time, 0.0=disabled", ids::Double, readReal, writeReal);
  addControlNode(*s, stop_time_id, "Quarbel.enableStopTime", "enableStopTime",
                 "Enabled when using the stopTime to stop the simulation", ids::Boolean, readBoolean, writeBoolean);
  addControlNode(*s, time_id, "time", "time", "current simulation time", ids::Double, readReal, nullptr);
  addControlNode(*s, terminate_id, "Quarbel.terminate", "terminate",
                 "When set to true, the simulation is terminated gracefully", ids::Boolean, readBoolean, writeBoolean);

  const MODEL_DATA& m = s->model();
  s->inputs.assign(instance->data.state->inputValues, instance->data.state->inputValues + m.numberOfInputVariables);
  s->values.reset(static_cast<std::size_t>(m.realScalarCount), static_cast<std::size_t>(m.integerScalarCount),
                  static_cast<std::size_t>(m.booleanScalarCount));
  publish_slot(*s, start_time);
  storeParams(*s, false);
  for (int kind = 4; kind <= 6; ++kind) {
    const auto n = static_cast<std::size_t>(scalar_count(*s, kind));
    s->pending[param_slot(kind)].assign(n, 0);
    s->pending_mark[param_slot(kind)].assign(n, 0);
  }
  load_dependencies(*s);
  s->state_mark.assign(static_cast<std::size_t>(m.stateScalarCount), 0);
  s->state_value.assign(static_cast<std::size_t>(m.stateScalarCount), 0);

  const bool all = addVariables(*s, 1) == 0 && addVariables(*s, 2) == 0 && addVariables(*s, 3) == 0 &&
                   addVariables(*s, 4) == 0 && addVariables(*s, 6) == 0 && addVariables(*s, 5) == 0 &&
                   addAliases(*s, 1, 4) == 0 && addAliases(*s, 2, 6) == 0 && addAliases(*s, 3, 5) == 0;
  if (!all) s->logger->log(LogLevel::Info, LogCategory::User, "Not all variables are available through OPC UA");

  quarbel::Status listened = s->server->listen();
  EmbeddedServer* raw = s.release();
  raw->thread = std::thread(threadWork, raw, std::move(listened));
  return raw;
}

void stop(EmbeddedServer* s) {
  s->running = false;
  if (s->thread.joinable()) {
    s->thread.join();
    if (s->thread_result != 0) std::fputs("OPC UA server did not shut down cleanly\n", stderr);
  } else {
    std::fputs("Failed to join OPC UA thread\n", stderr);
  }
  qbx_fmu_paramdeps_free(s->deps);
  delete s;
}

}  // namespace

std::int64_t scalar_count(const EmbeddedServer& s, int kind) {
  const MODEL_DATA& m = s.model();
  switch (kind) {
    case 1: return m.realScalarCount;
    case 2: return m.booleanScalarCount;
    case 3: return m.integerScalarCount;
    case 4: return m.realParamScalarCount;
    case 5: return m.integerParamScalarCount;
    case 6: return m.booleanParamScalarCount;
    default: return 0;
  }
}

std::int64_t record_count(const EmbeddedServer& s, int kind) {
  const MODEL_DATA& m = s.model();
  switch (kind) {
    case 1: return m.numberOfRealVariables;
    case 2: return m.numberOfBooleanAlgebraicVariables;
    case 3: return m.numberOfIntegerAlgebraicVariables;
    case 4: return m.numberOfRealParameters;
    case 5: return m.numberOfIntegerParameters;
    case 6: return m.numberOfBooleanParameters;
    default: return 0;
  }
}

ArrayInfo arrayInfo(const MODEL_DATA& m, const SIM_STATE& st, int kind, std::int64_t r) {
  ArrayInfo a;
  auto from = [&](const auto* records, const std::int64_t* offsets) {
    const auto& rec = records[r];
    a.count = rec.scalarCount;
    a.info = &rec.info;
    a.first = offsets[r];
    a.dims = qbx_dimension_record{rec.dimensionCount, rec.dimensions};
  };
  switch (kind) {
    case 1: from(m.realVarInfo, st.realScalarOffsets); break;
    case 2: from(m.booleanVarInfo, st.booleanScalarOffsets); break;
    case 3: from(m.integerVarInfo, st.integerScalarOffsets); break;
    case 4: from(m.realParamInfo, st.realParamScalarOffsets); break;
    case 5: from(m.integerParamInfo, st.integerParamScalarOffsets); break;
    case 6: from(m.booleanParamInfo, st.booleanParamScalarOffsets); break;
    default: std::abort();  // a programming error
  }
  return a;
}

void storeParams(EmbeddedServer& s, bool lock) {
  std::unique_lock guard(s.snapshot, std::defer_lock);
  if (lock) guard.lock();
  const MODEL_DATA& m = s.model();
  const SIM_STATE& st = s.state();
  s.param_reals.assign(st.realParamValues, st.realParamValues + m.realParamScalarCount);
  s.param_integers.resize(static_cast<std::size_t>(m.integerParamScalarCount));
  for (std::int64_t i = 0; i < m.integerParamScalarCount; ++i) s.param_integers[i] = st.integerParamValues[i];
  s.param_booleans.resize(static_cast<std::size_t>(m.booleanParamScalarCount));
  for (std::int64_t i = 0; i < m.booleanParamScalarCount; ++i) s.param_booleans[i] = as_bool(st.booleanParamValues[i]);
}

bool writable(const EmbeddedServer& s, int kind, std::int64_t i) {
  if (kind >= 1 && kind <= 3) {
    const auto& map = s.input_map[kind - 1];
    if (i >= 0 && static_cast<std::size_t>(i) < map.size() && map[i] >= 0) return true;
    return kind == 1 && i < s.model().stateScalarCount;
  }
  if (s.deps == nullptr) return false;
  const std::uint64_t slot =
      static_cast<std::uint64_t>(variables_of_type(s.model(), kind) + i) * 8 + static_cast<std::uint64_t>(type_code(kind));
  return slot < s.deps->slot_count && (s.deps->slot_bytes[slot] & QBX_FMU_PARAMDEPS_TUNABLE) != 0;
}

void addControlNode(EmbeddedServer& s, std::uint32_t id, const char* browse_name, const char* display_name,
                    const char* description, std::uint32_t type, ReadCallback read, WriteCallback write) {
  VariableAttributes a;
  a.node_id = NodeId(0, id);
  a.browse_name = QualifiedName{1, browse_name};
  a.display_name = LocalizedText{"en_US", display_name};
  a.description = LocalizedText{"en_US", description};
  a.parent = NodeId(0, ids::ObjectsFolder);
  a.reference_type = NodeId(0, ids::Organizes);
  a.data_type = NodeId(0, type);
  const bool w = write != nullptr;
  a.access_level = a.user_access_level = w ? 3 : 1;
  a.write_mask = a.user_write_mask = w ? 1 : 0;
  a.source = DataSource{&s, read, write};
  (void)s.server->address_space().add_variable(a);
}

int addVariableNode(EmbeddedServer& s, int kind, std::uint32_t index, const char* name, const char* comment,
                    bool is_writable) {
  VariableAttributes a;
  a.node_id = NodeId(1, static_cast<std::uint32_t>(kind) * kind_stride + index);
  a.browse_name = QualifiedName{1, name};
  a.display_name = LocalizedText{"en_US", name};
  a.description = LocalizedText{"en_US", comment != nullptr && *comment != '\0' ? comment : name};
  a.parent = NodeId(0, ids::ObjectsFolder);
  a.reference_type = NodeId(0, ids::Organizes);
  a.data_type = NodeId(0, data_type_of(kind));
  a.access_level = a.user_access_level = is_writable ? 3 : 1;
  a.write_mask = a.user_write_mask = is_writable ? 1 : 0;
  a.source = DataSource{&s, readVariable, writeVariable};
  const StatusCode code = s.server->address_space().add_variable(a);
  if (code == status::Good) return 0;
  s.logger->log(LogLevel::Info, LogCategory::User, "Failed to add variable %s: 0x%X", name, code);
  return 1;
}

int addVariables(EmbeddedServer& s, int kind) {
  const std::int64_t scalars = scalar_count(s, kind);
  if (scalars > max_per_kind) {
    s.logger->log(LogLevel::Info, LogCategory::User, "Too many variables of kind %d", kind);
    return 1;
  }
  const MODEL_DATA& m = s.model();
  if (kind <= 3) s.input_map[kind - 1].assign(static_cast<std::size_t>(scalars), -1);
  const std::int64_t states = m.numberOfContinuousStates;
  char name[4096];
  for (std::int64_t r = 0; r < record_count(s, kind); ++r) {
    const ArrayInfo a = arrayInfo(m, s.state(), kind, r);
    // The init file's indices must stay inside the maps.
    if (a.first < 0 || a.count < 0 || a.first > scalars - a.count) {
      s.logger->log(LogLevel::Info, LogCategory::User, "Variable %s of kind %d lies outside the kind's scalars",
                    a.info->name != nullptr ? a.info->name : "?", kind);
      return 1;
    }
    if (kind <= 3 && a.info->inputIndex >= 0 && a.info->inputIndex > m.numberOfInputVariables - a.count) {
      s.logger->log(LogLevel::Info, LogCategory::User, "Input %s lies outside the inputs",
                    a.info->name != nullptr ? a.info->name : "?");
      return 1;
    }
    const int derivative = kind == 1 && r >= states && r < 2 * states ? 1 : 0;
    for (std::int64_t j = 0; j < a.count; ++j) {
      const std::int64_t i = a.first + j;
      if (kind <= 3) s.input_map[kind - 1][i] = a.info->inputIndex < 0 ? -1 : static_cast<std::int32_t>(a.info->inputIndex + j);
      printArrayElementName(name, sizeof name, a.info->name, &a.dims, j, derivative);
      if (addVariableNode(s, kind, static_cast<std::uint32_t>(i), name, a.info->comment, writable(s, kind, i)) != 0)
        return 1;
    }
  }
  return 0;
}

int addAliases(EmbeddedServer& s, int v, int p) {
  const MODEL_DATA& m = s.model();
  const ALIAS_DATA* aliases = v == 1 ? m.realAliasInfo : v == 2 ? m.booleanAliasInfo : m.integerAliasInfo;
  const std::int64_t n = v == 1 ? m.numberOfRealAliases : v == 2 ? m.numberOfBooleanAliases : m.numberOfIntegerAliases;
  // First pass: the element counts per target kind, in 64 bits, checked before allocation.
  std::int64_t counts[2] = {0, 0};
  for (std::int64_t k = 0; k < n; ++k) {
    const ALIAS_DATA& al = aliases[k];
    if (al.targetKind == 2) continue;
    const int target = al.targetKind == 1 ? p : v;
    if (al.targetIndex < 0 || al.targetIndex >= record_count(s, target)) {
      s.logger->log(LogLevel::Info, LogCategory::User, "Alias %s names no variable of kind %d",
                    al.info.name != nullptr ? al.info.name : "?", target);
      return 1;
    }
    counts[target == p] += arrayInfo(m, s.state(), target, al.targetIndex).count;
  }
  for (int t = 0; t < 2; ++t) {
    if (counts[t] > max_per_kind) {
      s.logger->log(LogLevel::Info, LogCategory::User, "Too many aliases of kind %d", t == 0 ? v : p);
      return 1;
    }
  }
  s.alias_table[v - 1].assign(static_cast<std::size_t>(counts[0]), 0);
  s.alias_table[p - 1].assign(static_cast<std::size_t>(counts[1]), 0);
  s.alias_count[v - 1] = s.alias_count[p - 1] = 0;
  char name[4096];
  for (std::int64_t k = 0; k < n; ++k) {
    const ALIAS_DATA& al = aliases[k];
    if (al.targetKind == 2) continue;
    const int target = al.targetKind == 1 ? p : v;
    const ArrayInfo a = arrayInfo(m, s.state(), target, al.targetIndex);
    if (a.first < 0 || a.count < 0 || a.first > scalar_count(s, target) - a.count) return 1;
    const int derivative =
        target == 1 && al.targetIndex >= m.numberOfContinuousStates && al.targetIndex < 2 * m.numberOfContinuousStates;
    for (std::int64_t j = 0; j < a.count; ++j) {
      const std::int32_t ordinal = s.alias_count[target - 1]++;
      const std::int64_t i = a.first + j;
      s.alias_table[target - 1][ordinal] =
          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(al.negated != 0)) << 32) | static_cast<std::uint32_t>(i);
      printArrayElementName(name, sizeof name, al.info.name, &a.dims, j, derivative);
      if (addVariableNode(s, target, alias_base + static_cast<std::uint32_t>(ordinal), name, al.info.comment,
                          writable(s, target, i)) != 0)
        return 1;
    }
  }
  return 0;
}

StatusCode readVariable(void* handle, const NodeId& node, bool, const String&, DataValue& value) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  Resolved r;
  if (!resolve(s, node, r)) return status::BadNodeIdUnknown;
  double real = 0;
  std::int64_t integer = 0;
  bool boolean = false;
  const auto i = static_cast<std::size_t>(r.target);
  switch (r.kind) {
    case 1: real = s.values.real(i); break;
    case 2: boolean = s.values.boolean(i); break;
    case 3: integer = s.values.integer(i); break;
    default: {
      std::lock_guard lock(s.snapshot);
      if (r.kind == 4) real = s.param_reals[i];
      else if (r.kind == 5) integer = s.param_integers[i];
      else boolean = s.param_booleans[i] != 0;
    }
  }
  if (r.negate) {
    real = -real;
    integer = -integer;
    boolean = !boolean;
  }
  value.value = variant_of(r.kind, real, integer, boolean);
  return status::Good;
}

StatusCode writeVariable(void* handle, const NodeId& node, const String&, const DataValue& dv) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  Resolved r;
  if (!resolve(s, node, r)) return status::BadNodeIdUnknown;
  if (!writable(s, r.kind, r.target)) return status::BadNotWritable;
  double v = 0;
  if (const StatusCode c = scalar_value(dv, r.kind, v); c != status::Good) return c;
  if (r.negate) v = builtin_of(r.kind) == BuiltinType::Boolean ? (v != 0 ? 0 : 1) : -v;
  std::lock_guard lock(s.write);
  if (r.kind <= 3) {
    const std::int32_t position = s.input_map[r.kind - 1][r.target];
    if (position >= 0) {
      if (differs(v, s.inputs[position])) {
        s.inputs[position] = v;
        s.inputs_changed = 1;
      }
    } else {
      s.state_mark[r.target] = 1;
      s.state_value[r.target] = v;
      s.states_changed = 1;
    }
    changed(s);
    return status::Good;
  }
  const int k = param_slot(r.kind);
  double current;
  if (s.pending_mark[k][r.target]) {
    current = s.pending[k][r.target];
  } else {
    std::lock_guard snap(s.snapshot);
    current = r.kind == 4 ? s.param_reals[r.target]
              : r.kind == 5 ? static_cast<double>(s.param_integers[r.target])
                            : s.param_booleans[r.target];
  }
  if (differs(v, current)) {
    s.pending[k][r.target] = v;
    s.pending_mark[k][r.target] = 1;
    s.params_changed = 1;
    changed(s);
  }
  return status::Good;
}

StatusCode readBoolean(void* handle, const NodeId& node, bool, const String&, DataValue& value) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  value.value.reset();
  if (!node.is_numeric()) return BAD_OPC(status::BadNodeIdUnknown);
  bool v;
  {
    std::lock_guard lock(s.control);
    switch (node.numeric()) {
      case step_id: v = s.step; break;
      case run_id: v = s.run; break;
      case stop_time_id: v = stop_switch(s).load() != 0; break;
      case terminate_id: v = s.terminate; break;
      default: return BAD_OPC(status::BadNodeIdUnknown);
    }
  }
  value.value = Variant::scalar<BuiltinType::Boolean>(v);
  return status::Good;
}

StatusCode writeBoolean(void* handle, const NodeId& node, const String&, const DataValue& dv) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  if (!node.is_numeric()) return BAD_OPC(status::BadNodeIdUnknown);
  if (!dv.value || !dv.value->is_scalar() || dv.value->type != BuiltinType::Boolean || dv.value->elements.empty())
    return BAD_OPC(status::BadTypeMismatch);
  const bool v = std::get<bool>(dv.value->elements.front());
  std::lock_guard lock(s.write);
  switch (node.numeric()) {
    case step_id:
    case run_id: {
      {
        std::lock_guard control(s.control);
        (node.numeric() == step_id ? s.step : s.run) = v;
        changed(s);
      }
      s.wake.notify_all();
      return status::Good;
    }
    case stop_time_id: {
      std::lock_guard control(s.control);
      if (s.terminate) return status::BadRequestNotAllowed;
      stop_switch(s).store(v ? 1 : 0);
      return status::Good;
    }
    case terminate_id: {
      std::lock_guard control(s.control);
      if (v) {
        s.saved_stop = stop_switch(s).load() != 0;
        stop_switch(s).store(1);
      } else if (s.terminate) {
        stop_switch(s).store(s.saved_stop ? 1 : 0);
      }
      s.terminate = v;
      changed(s);
      return status::Good;
    }
    default: return status::BadNodeIdUnknown;
  }
}

StatusCode readReal(void* handle, const NodeId& node, bool, const String&, DataValue& value) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  if (!node.is_numeric()) return BAD_OPC(status::BadNodeIdUnknown);
  double v;
  if (node.numeric() == time_id) {
    v = s.values.time();
  } else if (node.numeric() == factor_id) {
    std::lock_guard lock(s.write);
    v = s.factor;
  } else {
    return BAD_OPC(status::BadNodeIdUnknown);
  }
  value.value = Variant::scalar<BuiltinType::Double>(v);
  return status::Good;
}

StatusCode writeReal(void* handle, const NodeId& node, const String&, const DataValue& dv) {
  auto& s = *static_cast<EmbeddedServer*>(handle);
  if (!node.is_numeric() || node.numeric() != factor_id) return BAD_OPC(status::BadNodeIdUnknown);
  if (!dv.value || !dv.value->is_scalar() || dv.value->type != BuiltinType::Double || dv.value->elements.empty())
    return BAD_OPC(status::BadTypeMismatch);
  std::lock_guard lock(s.write);
  s.factor = std::get<double>(dv.value->elements.front());
  changed(s);
  return status::Good;
}

}  // namespace qbopcua

using qbopcua::EmbeddedServer;

extern "C" {

void* qbx_embedded_server_init(qbopcua_instance* instance, double startTime, double, const char*,
                               qbopcua_update_fn update, int port) {
  try {
    return qbopcua::start(instance, startTime, update, port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "OPC UA server could not start: %s\n", e.what());
    return nullptr;
  }
}

// The failure and update calls below run in the entries' own frames, which own nothing.
void qbx_wait_for_step(void* handle) {
  auto* s = static_cast<EmbeddedServer*>(handle);
  const qbopcua::Paced p = qbopcua::handshake(*s);
  s->quiet = p.running && !p.call_update;
  if (p.failure != nullptr) throwStreamPrint(nullptr, "%s", p.failure);
  if (p.call_update) {
    s->update(s->instance, p.factor);
    s->instance->realTimeScalingFactor = p.factor;
  }
}

int qbx_embedded_server_update(void* handle, int* terminate, double time) {
  auto* s = static_cast<EmbeddedServer*>(handle);
  qbopcua::publish_slot(*s, time);
  // Running with nothing written since the last update: that update's outcome again, without
  // the locks (which would also make this step wait for the published index's cache line).
  const std::uint64_t seen = s->changes.load(std::memory_order_acquire);
  if (s->quiet && seen == s->quiet_changes && !qbopcua::differs(s->quiet_factor, s->instance->realTimeScalingFactor)) {
    if (s->quiet_terminate) *terminate = 1;
    return 0;
  }
  qbx_wait_for_step(handle);
  const qbopcua::Applied a = qbopcua::apply_writes(*s, terminate);
  s->quiet = s->quiet && a.result == 0 && !a.parameters;
  s->quiet_changes = seen;
  s->quiet_factor = s->instance->realTimeScalingFactor;
  s->quiet_terminate = a.terminating;
  if (!a.parameters) return a.result;
  THREAD_DATA* td = static_cast<THREAD_DATA*>(pthread_getspecific(kvt_thread_data_key));
  if (qbopcua::select_entries(*s) > 0) {
    using Tunable = void (*)(SIM_DATA*, THREAD_DATA*, const std::uint8_t*);
    auto* callback = reinterpret_cast<Tunable>(s->instance->data.callbacks->parameterUpdateFunction);
    if (callback != nullptr) callback(&s->instance->data, td, s->selection.data());
  }
  qbopcua::storeParams(*s, true);
  return 1;
}

void qbx_embedded_server_deinit(void* handle) {
  if (handle != nullptr) qbopcua::stop(static_cast<EmbeddedServer*>(handle));
}

}  // extern "C"
