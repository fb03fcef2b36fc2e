// The set-up and release of an FMU instance's C records (see fmi_native.hpp).
//
// Generated code runs inside the protected call of `build` and may jump back to it from any of
// its calls. Nothing between that frame and generated code owns resources: what the set-up
// allocates is recorded in a `Setup` that lives in build's frame, filled step by step, and the C++
// objects of the init-file reading live in a helper that has returned before generated code runs
// again. The assembly of the engine and the instance core, last, calls generated code only under
// frames of its own.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "classic_equation_solvers/varinfo.h"
#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_fmu_init.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_rc.h"
#include "quarbel_init_file/init_file.hpp"
#include "quarbel_sim_meta/solver_method.hpp"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/engine_and_meta.hpp"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/generated_fmu.h"
#include "quarbel_simulation_runtime/init_bin.hpp"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/linear_systems.h"
#include "quarbel_simulation_runtime/mixed_systems.h"
#include "quarbel_simulation_runtime/model_interface.h"
#include "quarbel_simulation_runtime/nonlinear_systems.h"
#include "quarbel_simulation_runtime/sparsity.h"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "setup_lock.hpp"

namespace quarbel_simulation_runtime::fmi_native {

namespace {

constexpr std::string_view NOT_SET_UP = "the model could not be set up.";

template <class T>
T* zeroed(std::size_t n, std::size_t size = sizeof(T)) {
  void* p = std::calloc(n, size);
  if (p == nullptr) kvt_do_out_of_memory();
  return static_cast<T*>(p);
}

// What a set-up has allocated so far and how it ended; lives in build's frame.
struct Setup {
  SIM_DATA* data = nullptr;
  THREAD_DATA* td = nullptr;
  InterfaceKind interface;
  std::optional<std::string_view> token;
  bool is_fmi3 = false;
  qbx_fmu_init_handle* handle = nullptr;
  std::unique_ptr<fmi::Core> core;
  std::optional<std::string> error;
};

bool is_co_simulation(InterfaceKind interface) {
  return interface.kind == 0 || interface.kind == 1;
}

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 14];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return bytes;
}

// The GUID check; false with the error recorded when the model's GUID differs from the token.
bool guid_matches(Setup& s) {
  if (!s.token) return true;
  const std::string guid = support::utf8_lossy(s.data->model->modelGuid);
  if (guid == *s.token) return true;
  s.error = fmt::format("Wrong GUID {}. Expected {}.", *s.token, guid);
  return false;
}

// The runtime's reading of the init file: the equation table's path, the static system data and
// the model counts. False with the reader's error recorded when the file cannot be read.
bool read_init_file(Setup& s) {
  MODEL_DATA* m = s.data->model;
  const std::string path = model_data::init_file_path(m->filePrefix, m->resourceLocation);
  equation_info::record_path(path);
  auto file = quarbel_init_file::InitFile::read(path);
  if (!file) {
    s.error = file.error().message;
    return false;
  }
  support::replace_static_data(*file);
  read_model_counts(init_bin::convert(std::move(*file)), m);
  return true;
}

// The handle's error after a copy of the variables; false with it recorded.
bool variables_copied(Setup& s) {
  if (const char* error = qbx_fmu_init_error(s.handle)) {
    s.error = error;
    return false;
  }
  return true;
}

// The engine and metadata of the initialised records, the FMI 3 array lengths, the
// parameter-dependency file and the instance core (kept in s). The generated functions the
// assembly and the core call run under frames of their own, so no jump leaves this function.
void assemble(Setup& s) {
  auto assembled = fmi::engine_and_meta(s.data, s.td);
  if (!assembled) {
    s.error = std::move(assembled.error().message);
    return;
  }
  quarbel_sim_meta::SimMeta& meta = assembled->meta;
  if (s.is_fmi3 && qbx_fmu3_nArrays > 0) {
    const auto n = static_cast<std::size_t>(qbx_fmu3_nArrays);
    set_array_lengths(meta.value_refs, {qbx_fmu3_arrayVrs, n}, {qbx_fmu3_arrayLengths, n});
  }
  const MODEL_DATA* m = s.data->model;
  const std::string deps = resource_file(m->resourceLocation, m->filePrefix, "_paramdeps.bin");
  auto bytes = read_bytes(deps);
  if (!bytes) {
    s.error = fmt::format("Cannot read {}.", deps);
    return;
  }
  const bool co_simulation = is_co_simulation(s.interface);
  if (co_simulation) {
    meta.cs_solver =
        solver_name_from_file(resource_file(m->resourceLocation, m->filePrefix, "_flags.json"));
  }
  quarbel_fmi3_wasm::FmuExtras extras;
  extras.param_deps = std::move(*bytes);
  auto core = fmi::create_core(std::move(*assembled), std::move(extras));
  if (!core) return;
  s.core = std::make_unique<fmi::Core>(std::move(*core));
  if (co_simulation) {
    s.core->set_event_policy(event_policy(s.interface));
    quarbel_sim_meta::driver::log_cs_solver_setup(s.core->state().meta);
  }
}

// The set-up inside build's protected call. Returns 0; a failure is recorded in s.
int setup(Setup& s) {
  SIM_DATA* data = s.data;
  THREAD_DATA* td = s.td;
  MODEL_DATA* m = data->model;
  qbx_fmu_setupDataStruc(data, td);
  if (!guid_matches(s)) return 0;
  s.handle = qbx_fmu_init_load(m);
  if (const char* error = qbx_fmu_init_error(s.handle)) {
    s.error = error;
    return 0;
  }
  if (!read_init_file(s)) return 0;
  qbx_fmu_init_experiment(s.handle, data->state);
  allocModelDataVars(m, 0);
  scalarAllocArrayAttributes(m);
  // Entry 78 of the callback table is called once, by initializeDataStruc.
  calculateAllScalarLength(m);
  qbx_fmu_init_variables(s.handle, m, 1);
  if (!variables_copied(s)) return 0;
  initializeDataStruc(data, td);
  setAllParamsToStart(data->state, m);
  setAllVarsToStart(data->slots[0], data->state, m);
  qbx_fmu_init_variables(s.handle, m, 0);
  if (!variables_copied(s)) return 0;
  qbx_fmu_init_free(s.handle);
  s.handle = nullptr;
  initializeNonlinearSystems(data, td);
  initializeLinearSystems(data, td);
  initializeMixedSystems(data, td);
  initializeStateSetJacobians(data, td);
  assemble(s);
  return 0;
}

}  // namespace

void set_array_lengths(std::vector<quarbel_sim_meta::FmiVr>& list,
                       std::span<const std::uint32_t> vrs,
                       std::span<const std::uint32_t> lengths) {
  for (std::size_t i = 0; i < vrs.size() && i < lengths.size(); ++i) {
    const auto at = std::ranges::find(list, vrs[i], &quarbel_sim_meta::FmiVr::value_reference);
    if (at != list.end()) at->element_count = lengths[i];
  }
}

quarbel::Result<Built> build(const char* resources, InterfaceKind interface,
                             std::optional<std::string_view> token, bool is_fmi3) {
  kvt_init_nogc();
  if (qbx_alloc_interface.init == nullptr) qbw_fatal("the allocation interface has no init entry");
  qbx_alloc_interface.init();
  install_routes();

  Setup s;
  s.interface = interface;
  s.token = token;
  s.is_fmi3 = is_fmi3;
  s.data = zeroed<SIM_DATA>(1);
  s.data->model = zeroed<MODEL_DATA>(1);
  s.data->state = zeroed<SIM_STATE>(1);
  s.td = zeroed<THREAD_DATA>(1, std::max(qbx_fmu_threadDataSize, sizeof(THREAD_DATA)));
  s.td->simData = s.data;
  void* previous = pthread_getspecific(kvt_thread_data_key);
  pthread_setspecific(kvt_thread_data_key, s.td);
  if (resources != nullptr) {
    s.data->model->resourceLocation = strdup(resources);
    if (s.data->model->resourceLocation == nullptr) kvt_do_out_of_memory();
  }

  const std::lock_guard lock(SETUP_LOCK);
  const int rc = support::protected_global_call(s.td, [&s] { return setup(s); });
  const bool pending = qbx_error_take(s.td) != 0;
  if (s.handle != nullptr) qbx_fmu_init_free(s.handle);
  if (s.error || rc == -1 || pending || !s.core) {
    std::string text = s.error ? std::move(*s.error) : std::string(NOT_SET_UP);
    s.core.reset();
    release_locked(s.data, s.td);
    pthread_setspecific(kvt_thread_data_key, previous);
    return quarbel::fail(std::move(text));
  }
  return Built{std::move(s.core), s.data, s.td};
}

}  // namespace quarbel_simulation_runtime::fmi_native
