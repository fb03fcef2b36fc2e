// The runtime instances of the process, as the C entries of the model data see them.
//
// A runtime instance ties one SIM_DATA to the driver state, engine and metadata that the
// simulation driver, the engine binding and the FMU layer build for it. Those layers implement
// `RuntimeInstance`; this library only keeps the process-wide list `INSTANCES` and calls through
// the interface (initialization, deInitializeDataStruc, handleTimersFMI); an error that the
// driver has already reported shows in its runtime-error flag (quarbel_sim_meta::driver::
// stores().runtime_error) and is not reported again. How an instance is
// built, and the model file prefix, come from the function slots below, which the engine binding
// and the FMU layer set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_simulation_runtime/abi.h"

namespace quarbel_simulation_runtime::fmi {

class RuntimeInstance {
 public:
  virtual ~RuntimeInstance() = default;

  // The SIM_DATA this instance belongs to.
  virtual SIM_DATA* sim_data() const = 0;

  // Rebuilds the list of state and input variables from the metadata.
  virtual void rebuild_soti_vars() = 0;
  // Stores the instance's time.
  virtual void set_time(double time) = 0;
  // The driver's initialization (start values, initial equations, discrete iteration); on
  // success the resulting state selection is kept in the instance. The error text is "assertion
  // failed" when an assertion jumped out.
  virtual quarbel::Status run_initialization_model() = 0;
  // Whether the metadata has synchronous clocks.
  virtual bool has_synchronous_clocks() const = 0;
  // Creates the synchronous-clock state and takes the clocks fired at the initial time.
  virtual quarbel::Status create_clock_state() = 0;
  // Whether the clock state exists.
  virtual bool has_clock_state() const = 0;
  // Fires the clocks whose timers are due at time, iterates the discrete changes and emits the
  // post-event output row: whether clocks fired, or an error text ("assertion failed" when an
  // assertion jumped out).
  virtual quarbel::Result<bool> fire_clocks(double time) = 0;
  // The time of the first pending clock timer; +inf when there is none.
  virtual double next_timer_time() const = 0;
  // The driver's dynamic state selection over the instance's state sets, from the pivots the
  // instance keeps (those its initialization returned); a singular state-set Jacobian is an
  // error. The selection and the states are switched only with switch_states. Whether the
  // selection changed, or an error text ("assertion failed" when an assertion jumped out).
  virtual quarbel::Result<bool> run_state_selection(bool switch_states) = 0;
};

// The instances of the process. The lock is held only to add, remove or find an entry, never
// while an instance runs model code: a found instance is shared, so removing it from the list
// while another thread uses it keeps it alive until that use ends.
class Instances {
 public:
  void add(std::shared_ptr<RuntimeInstance> instance);
  // The first instance of data, or null.
  std::shared_ptr<RuntimeInstance> find(const SIM_DATA* data) const;
  // Removes every instance of data, keeping the order of the others; returns them, so that the
  // caller drops them outside the lock.
  std::vector<std::shared_ptr<RuntimeInstance>> remove(const SIM_DATA* data);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<RuntimeInstance>> list_;
};

extern Instances INSTANCES;

// Builds the runtime instance of data (engine, metadata and the driver's state-selection store;
// argument is handed on unchanged), or an error text. Set by the engine binding; unset, no
// instance can be built.
using MakeInstance = quarbel::Result<std::shared_ptr<RuntimeInstance>> (*)(SIM_DATA* data,
                                                                           void* argument);
extern MakeInstance MAKE_INSTANCE;

// The model file prefix of an instance (the FMU layer's rule); unset, the prefix compiled into
// the model (MODEL_DATA.filePrefix) is used.
using ModelPrefix = std::string (*)(const MODEL_DATA* model);
extern ModelPrefix MODEL_PREFIX;

// The model file prefix by MODEL_PREFIX, or the compiled-in one (invalid UTF-8 replaced).
std::string model_prefix(const MODEL_DATA* model);

}  // namespace quarbel_simulation_runtime::fmi
