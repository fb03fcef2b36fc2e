// The parallel model records and the entry points of generated parallel code (lattix.h).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "classic_runtime/classic_runtime.h"
#include "quarbel_simulation_runtime/lattix.h"
#include "quarbel_simulation_runtime/lattix.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_simulation_runtime::lattix {

namespace {

// Every record by its instance's data pointer and by the address of its tag.
struct Registry {
  std::mutex lock;
  std::map<const void*, std::shared_ptr<ModelRecord>> by_instance;
  std::map<const char*, std::shared_ptr<ModelRecord>> by_tag;
};

Registry& registry() {
  static Registry REGISTRY;
  return REGISTRY;
}

std::shared_ptr<ModelRecord> find_by_tag(const char* tag) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.by_tag.find(tag);
  return it == r.by_tag.end() ? nullptr : it->second;
}

// The record of `data`, created when it has none, emptied and filled anew.
const char* create(const char* name, void* data, THREAD_DATA* td) {
  std::string text = support::utf8_lossy(name);
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  std::shared_ptr<ModelRecord>& record = r.by_instance[data];
  if (!record) {
    record = std::make_shared<ModelRecord>();
    r.by_tag[record->tag] = record;
  }
  record->name = std::move(text);
  record->tasks.reset();
  record->data = data;
  record->td = td;
  record->functions = nullptr;
  return record->tag;
}

std::atomic<std::uint64_t> LOADS{0};

// The classic flag number of -inputPath.
constexpr std::size_t input_path_flag = 50;

std::string task_file(const std::string& name) {
  std::string file = name + "_ode.json";
  if (qbx_flag[input_path_flag] != 0) {
    file = support::utf8_lossy(qbx_flagValue[input_path_flag]) + "/" + file;
  }
  return file;
}

// The text of an entry point's error, kept per thread outside every frame that a jump out of
// the entry may skip.
thread_local std::string ENTRY_ERROR;

// The work of LX_Model_load_ODE_system; false with ENTRY_ERROR set when the file fails.
bool load(const char* model, const LX_task_fn* functions) {
  const std::shared_ptr<ModelRecord> record = find_by_tag(model);
  if (!record || !record->name) return true;
  record->functions = reinterpret_cast<const TaskFn*>(functions);
  auto tasks = quarbel_sim_meta::lattix::load_ode_json(task_file(*record->name));
  if (!tasks) {
    record->tasks.reset();  // the new functions must not meet an earlier file's tasks
    ENTRY_ERROR = std::move(tasks.error().message);
    return false;
  }
  record->tasks = std::move(*tasks);
  LOADS.fetch_add(1, std::memory_order_release);
  return true;
}

// The record to evaluate, or null with ENTRY_ERROR set.
std::shared_ptr<ModelRecord> loaded_record(const char* model) {
  std::shared_ptr<ModelRecord> record = find_by_tag(model);
  if (!record || !record->name || !record->tasks || record->functions == nullptr) {
    ENTRY_ERROR = "Fatal : --lattixauto: the ODE task system was never loaded.";
    return nullptr;
  }
  return record;
}

bool has_frame(THREAD_DATA* td) {
  return td->kvt_jumper != nullptr || td->sim_jumper != nullptr ||
         td->global_jumper != nullptr || qbx_external_jump_buffer(td, 1) != nullptr;
}

// Reports ENTRY_ERROR: left pending at error stages 1 to 4, raised through the frame of the
// current model call at other stages; without thread data or frame written to the standard
// error stream before the process ends with exit status 1. Called with nothing alive in the
// calling frames that needs destruction.
void fail_entry() {
  THREAD_DATA* td = qbw_thread_data();
  if (td != nullptr) {
    if (td->error_stage >= 1 && td->error_stage <= 4) {
      quarbel_solvers::qbxlog::error(quarbel_solvers::LOG_STDOUT, false, ENTRY_ERROR);
      qbx_error_set(td, ENTRY_ERROR.c_str());
      return;
    }
    if (has_frame(td)) throwStreamPrint(td, "%s", ENTRY_ERROR.c_str());
  }
  std::fprintf(stderr, "%s\n", ENTRY_ERROR.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

std::shared_ptr<ModelRecord> find_model(const void* instance) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.by_instance.find(instance);
  return it == r.by_instance.end() ? nullptr : it->second;
}

std::optional<std::vector<quarbel_sim_meta::lattix::TaskDeps>> loaded_tasks(const void* instance) {
  const std::shared_ptr<ModelRecord> record = find_model(instance);
  if (!record || !record->name || !record->tasks) return std::nullopt;
  return *record->tasks;
}

std::uint64_t task_list_loads() {
  return LOADS.load(std::memory_order_acquire);
}

void forget_model(const void* instance) {
  std::shared_ptr<ModelRecord> dropped;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.by_instance.find(instance);
  if (it == r.by_instance.end()) return;
  dropped = std::move(it->second);
  r.by_instance.erase(it);
  r.by_tag.erase(dropped->tag);
}

}  // namespace quarbel_simulation_runtime::lattix

namespace lx = quarbel_simulation_runtime::lattix;

extern "C" {

const char* LX_Model_create(const char* name, void* data, THREAD_DATA* td) {
  try {
    return lx::create(name, data, td);
  } catch (...) {
    lx::ENTRY_ERROR = "lattixauto: the parallel model record could not be created.";
  }
  lx::fail_entry();
  static const char empty[1] = "";
  return empty;
}

void LX_Model_load_ODE_system(const char* model, const LX_task_fn* functions) {
  bool loaded = false;
  try {
    loaded = lx::load(model, functions);
  } catch (...) {
    lx::ENTRY_ERROR = "lattixauto: the ODE task system could not be loaded.";
  }
  if (!loaded) lx::fail_entry();
}

void LX_evaluate_ODE_system(const char* model) {
  lx::ModelRecord* record = nullptr;
  {
    std::shared_ptr<lx::ModelRecord> held = lx::loaded_record(model);
    // The registry keeps the record alive: the instance's own thread is the one evaluating.
    record = held.get();
  }
  if (record == nullptr) {
    lx::fail_entry();
    return;
  }
  const std::size_t count = record->tasks->size();
  for (std::size_t i = 0; i < count; ++i) record->functions[i](record->data, record->td);
}

}  // extern "C"
