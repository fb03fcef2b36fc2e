// The native model engine: the driver's engine interface over one instance of a generated C
// model.
//
// The driver names model functions by text ("functionODE", "linearJacA", ...); the engine maps
// each name to a word of the instance's callback table or to work of its own, runs the function
// and turns the outcome into success or an error text. Before every model call `publish` pushes
// the driver's state into the C records (error stage, assertion hold, log switch, discrete-call
// flags, the instance's zero-crossing tolerance); afterwards `absorb` takes the C side's error
// state back.
//
// Call stages. The driver's stage word (error_stage_addr) selects the call stage: stage word 1
// gives call stage 2, 2 gives 3, 3 gives 1, 4 gives 5, anything else 1. At call stages 1 to 4
// the model function is called directly with the thread data's error stage set to the call
// stage: an error raised there stays pending in the thread data (qbx_error_take). At other call
// stages the call runs inside the bridge's frame, and an error leaves by a jump to it. A failed
// call under stage word 1, 2 or 3 is success with the hit word (error_stage_addr + 4) set to 1;
// under any other stage word it is ASSERTION_FAILED.
//
// The engine owns the instance's memory view and holds raw pointers into the instance records,
// which must outlive it. It is used by one thread at a time (the thread that entered the
// instance). Process-wide state it touches without locks: the classic stream switch table
// (qbx_useStream) and tolZC, which generated code reads by name, so two instances inside model
// calls on two threads at once still share them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/lattix/evaluate.hpp"
#include "quarbel_sim_meta/layout.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel_simulation_runtime/rt_data.hpp"
#include "quarbel_simulation_runtime/support.hpp"

namespace quarbel_simulation_runtime::engine {

// The selection record that SIM_STATE.evalSelection points at during selective evaluation.
struct SelectionRecord {
  std::uint64_t count = 0;
  std::uint64_t* equations = nullptr;
  void* graph = nullptr;
};

// The selective-evaluation tables: E equation slots, the mask and the record.
struct Selection {
  std::vector<std::uint64_t> equations;
  std::vector<std::uint8_t> mask;
  SelectionRecord record;
};

// The error texts of the engine.
inline constexpr std::string_view NO_TWO_ARGUMENT_ENTRY =
    "the C model has no such two-argument entry point";
inline constexpr std::string_view NO_DAE_RESIDUAL = "the C model has no DAE residual function";
inline constexpr std::string_view ZC_OUTSIDE =
    "zero-crossing values requested outside the crossing regions";
inline constexpr std::string_view REMOVED_INCONSISTENT =
    "the removed initial equations are inconsistent";
inline constexpr std::string_view STRING_SLOT_OUT_OF_RANGE = "string slot out of range";
inline constexpr std::string_view NO_SIMULATE = "the C model has no in-model simulate entry point";

// The profiling timer of a model function: "functionODE" 8, "functionAlgebraics" 10,
// "functionZeroCrossings" 11, "functionZeroCrossingsEquations" 16 while the calling thread's
// timers are enabled; none otherwise.
std::optional<int> model_fn_clock(std::string_view name);

// The entries of the profiling area of an instance (its functions and the equation table's
// profile blocks): prof_row writes 12 bytes per entry, prof_dump 40.
std::size_t profile_entries(const MODEL_DATA* model);

class CEngine final : public quarbel_sim_meta::driver::SimEngine {
 public:
  // The engine over a set-up instance: the memory view covers the layout, the areas behind it
  // (with these sizes) and a profiling area after them, its regions built from the records. td
  // may be null (then no C error is taken after a call).
  CEngine(SIM_DATA* data, THREAD_DATA* td, const quarbel_sim_meta::Layout& layout,
          const data::ExtraSizes& sizes = {});
  // The same with every word the assembly fixed for this instance.
  CEngine(SIM_DATA* data, THREAD_DATA* td, const quarbel_sim_meta::Layout& layout,
          const data::AssemblyWords& words);
  ~CEngine() override;
  CEngine(const CEngine&) = delete;
  CEngine& operator=(const CEngine&) = delete;

  // ---- SimEngine, in slot order.
  bool spatial_history(std::int32_t code) override;
  quarbel::Status read_bytes(std::uint32_t address, std::span<std::byte> destination) override;
  quarbel::Status write_bytes(std::uint32_t address, std::span<const std::byte> source) override;
  std::optional<quarbel_sim_meta::driver::PageMap> direct_map() override;
  quarbel::Status copy_bytes(std::uint32_t source, std::uint32_t destination,
                             std::uint32_t length) override;
  quarbel::Status call1_raw(std::string_view name) override;
  quarbel::Status call1_if_present_raw(std::string_view name) override;
  quarbel::Status call2_raw(std::string_view name, std::uint32_t base,
                            std::int32_t argument) override;
  void set_log_mask(std::uint64_t mask) override;
  quarbel::Status call1(std::string_view name, std::uint32_t base) override;
  quarbel::Status call_lattix_ode(std::uint32_t base) override;
  bool lattix_can_parallel() override;
  // The plan on the worker pool as while the parallel evaluation still times it (not decided).
  quarbel::Status lattix_parallel(const quarbel_sim_meta::lattix::Plan& plan) override;
  quarbel::Status call_step(std::uint8_t tag, std::uint32_t base) override;
  quarbel::Status call_zc(std::uint32_t base, std::uint32_t zc_address) override;
  quarbel::Status call_continuous(std::uint32_t base) override;
  quarbel::Status call_roots(std::uint32_t base, std::uint32_t zc_address) override;
  quarbel::Status call1_if_present(std::string_view name, std::uint32_t base) override;
  quarbel::Status call2(std::string_view name, std::uint32_t base, std::int32_t argument) override;
  quarbel::Status update_tunable_parameters(std::uint32_t base, const std::uint8_t* mask) override;
  quarbel::Status call_simulate() override;
  bool has_simulate_entry() override;
  std::optional<quarbel_sim_meta::driver::RawAssert> take_pending_assert() override;
  std::vector<std::int32_t> take_pending_warnings() override;
  quarbel::Result<std::string> string_at(std::uint32_t slot) override;
  std::optional<std::uint32_t> sample_index(std::uint32_t entry) override;
  void update_static_system_data(bool linear) override;
  void set_imported_start(std::uint8_t kind, std::uint32_t index, double value) override;
  void store_pre_strings() override;
  bool seed_pre_values() override;
  std::vector<quarbel_sim_meta::driver::Reinit> take_pending_reinits() override;
  std::uint64_t lin_solves() override;
  quarbel_sim_meta::driver::RtStats rt_stats() override;
  bool is_native_engine() override;
  std::optional<quarbel_sim_meta::driver::TerminateRecord> terminate_info() override;
  bool logs_bound_updates() override;
  std::string lin_frame(std::uint32_t callback) override;
  std::vector<quarbel_solvers::sysstat::SysStat> sys_stats() override;
  std::uint32_t context_addr() override;
  std::uint32_t prof_row() override;
  std::uint32_t prof_dump() override;
  void prof_clear() override;
  void prof_init() override;
  std::uint32_t error_stage_addr() override;
  bool build_eval_dags(bool with_jacobian) override;
  void select_fast_states(std::span<const std::uint32_t> states) override;
  void use_eval_selection(bool selective) override;
  std::optional<std::uint32_t> no_throw_div_zero_addr() override;
  void clean_nls_history(double time) override;
  std::optional<std::string> last_suppressed_error() override;
  void clear_suppressed_error() override;
  void set_rhs_final(bool on) override;
  quarbel::Status set_string(std::uint32_t slot, std::string_view text) override;

  // ---- Engine-internal operations (the assembly and the FMU instance core use them).

  // Prepares the C records for a model call.
  void publish();
  // Takes the outcome of a model call; rc is the bridge's return code (-1 after a jump).
  quarbel::Status absorb(int rc);
  // A null function is success; otherwise publish, the protected call at the call stage, absorb.
  quarbel::Status call_cb(qbx_model_fn fn);
  // Copies slot 0's values into the pre arrays (strings through their counted slots).
  void store_pre_values();
  // Refreshes the attribute areas of model memory from the real-variable information records.
  void sync_attributes();
  // Gives every parameter its start value.
  void set_all_params_to_start();
  // Runs a plan of the instance's parallel model record on the worker pool (sequentially when it
  // has fewer than two clusters or its predecessors are out of order); `decided` once the
  // parallel evaluation has settled on it (the pool runs trial and settled rounds alike).
  quarbel::Status lattix_parallel(const quarbel_sim_meta::lattix::Plan& plan, bool decided);
  // The parallel evaluation state: built from the instance's parallel model record before the
  // first functionODE after generated code loaded the record's task list; absent while there is
  // none, and then functionODE is called directly.
  const std::optional<quarbel_sim_meta::lattix::State>& lattix_state() const {
    return lattix_state_;
  }

  // The adapter through which the parallel evaluation reaches the engine.
  class E final : public quarbel_sim_meta::lattix::Exec {
   public:
    E(CEngine& engine, std::uint32_t base) : engine_(engine), base_(base) {}
    quarbel::Status op(int mode, std::uint32_t index) override;
    bool can_parallel() override;
    quarbel::Status parallel(const quarbel_sim_meta::lattix::Plan& plan, bool decided) override;

   private:
    CEngine& engine_;
    std::uint32_t base_;
  };

  data::RtData& memory() { return *memory_; }
  SIM_DATA* instance() const { return data_; }
  THREAD_DATA* thread_data() const { return td_; }
  const quarbel_sim_meta::Layout& layout() const { return layout_; }
  // The words the assembly fixed for this instance (the sizes its memory view was built with).
  data::AssemblyWords assembly_words() const { return {sizes_, sym_mask_, optimization_asked_}; }
  std::uint32_t prof_area() const { return prof_area_; }
  std::uint32_t call_stage() const { return call_stage_; }
  const std::optional<Selection>& selection() const { return selection_; }
  // Rebuilds the memory regions from the records (after something reallocated a mapped array)
  // and drops the cached word pointers.
  void rebuild_regions();

 private:
  struct Entry;
  // Runs fn under the call-stage rule: 0, or -1 when it failed.
  template <class F>
  int staged(F&& fn);
  quarbel::Status run_entry(const Entry& entry, std::int32_t argument);
  // Runs f() (returning int; -1 means failed) where a jump out of generated code has somewhere to
  // land. At call stages 1 to 4 the bridge installs no frame and a jump goes to the frame of an
  // outer caller. When the thread has none (an FMU instance called by its importer), f runs
  // under an absorbing frame at the call stage instead, and a jump out of it gives -1: the
  // process would end otherwise. Everywhere else f runs as it is.
  template <class F>
  int framed(F&& f);
  // fn(instance, thread data) inside the bridge's protected call at the call stage (directly
  // without thread data): its result, -1 after a jump.
  int protected_plain(qbx_model_fn fn);
  quarbel::Status zero_crossings(std::uint32_t array);
  quarbel::Status jacobian_function(std::string_view name);
  quarbel::Status matrix(std::string_view name);
  quarbel::Status init_synchronous();
  quarbel::Status equations_synchronous(std::int32_t flat);
  quarbel::Status timed(std::string_view name, quarbel::Status (CEngine::*raw)(std::string_view));
  void clear_spatial_latches();
  // Whether functionODE goes through the parallel evaluation; builds the state first when a
  // task list was loaded since the last look.
  bool parallel_loaded();
  void load_lattix_state();
  void resolve_words();
  std::int32_t read_word(std::int32_t* cached, std::uint32_t address);
  quarbel::Result<qbx_string_t*> string_slot(std::uint32_t slot);
  void write_area(std::uint32_t address, std::span<const std::byte> bytes);

  std::unique_ptr<data::RtData> memory_;
  SIM_DATA* data_;
  THREAD_DATA* td_;
  quarbel_sim_meta::Layout layout_;
  data::ExtraSizes sizes_;
  std::uint8_t sym_mask_ = 0;
  bool optimization_asked_ = false;
  std::uint32_t prof_area_ = 0;
  bool words_resolved_ = false;
  std::int32_t* discrete_word_ = nullptr;
  std::int32_t* stage_word_ = nullptr;
  std::optional<Selection> selection_;
  std::uint32_t log_generation_ = 0;
  std::uint8_t quiet_state_ = 2;
  std::int32_t assert_switch_ = -1;  // the LOG_ASSERT switch this engine last pushed
  std::uint32_t call_stage_ = 1;
  std::uint8_t params_applied_ = 1;
  double* zc_tolerance_ = nullptr;
  std::optional<quarbel_sim_meta::lattix::State> lattix_state_;
  std::uint64_t lattix_loads_seen_ = 0;  // the process's task-list loads at the last look
};

template <class F>
int CEngine::framed(F&& f) {
  if (td_ == nullptr || call_stage_ < 1 || call_stage_ > 4 || support::has_jump_frame(td_)) {
    return f();
  }
  return support::absorbing_call(td_, static_cast<std::int32_t>(call_stage_), f);
}

// The call-stage rule for calls through an adapter: at call stages 1 to 4 a direct call with the
// thread data's error stage set, else the bridge's frame; then the C error decides.
template <class F>
int CEngine::staged(F&& fn) {
  if (td_ == nullptr) {
    fn();
    return 0;
  }
  if (call_stage_ >= 1 && call_stage_ <= 4) {
    const int rc = framed([&] {
      const std::int32_t saved = td_->error_stage;
      td_->error_stage = static_cast<std::int32_t>(call_stage_);
      fn();
      td_->error_stage = saved;
      return 0;
    });
    return qbx_error_take(td_) != 0 ? -1 : rc;
  }
  const int rc = support::protected_call(td_, static_cast<std::int32_t>(call_stage_), [&] {
    fn();
    return 0;
  });
  if (rc == -1) return -1;
  return qbx_error_take(td_) != 0 ? -1 : 0;
}

}  // namespace quarbel_simulation_runtime::engine
