#include "quarbel_testkit/classic_loader.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <csetjmp>
#include <deque>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"

// What a classic simulation executable provides to the plug-ins it loads: keep them in the
// program (it exports its symbols) even where the program itself calls none of them.
extern "C" void* const quarbel_classic_loader_exports[] = {
    reinterpret_cast<void*>(&warningStreamPrint), reinterpret_cast<void*>(&throwStreamPrint),
    reinterpret_cast<void*>(&printArrayElementName), reinterpret_cast<void*>(&kvt_thread_data_key),
    reinterpret_cast<void*>(&kvt_do_out_of_memory), reinterpret_cast<void*>(&qbx_flag),
    reinterpret_cast<void*>(&qbx_flagValue)};

namespace quarbel_testkit::classic_loader {

Description standard_model() {
  Description d;
  d.states = {{"x", "the state", -1, 1, 1.0}};
  d.reals = {{"y", "an array", -1, 3, 0.5}, {"u", "an input", 0, 1, 2.0}};
  d.integers = {{"k", "", 1, 1, 7}, {"n", "", -1, 1, 8}};
  d.booleans = {{"b", "", -1, 1, 0}, {"bi", "", 2, 1, 1}};
  d.real_parameters = {{"p", "", -1, 1, 1.5}};
  d.integer_parameters = {{"ip", "", -1, 1, 4}};
  d.boolean_parameters = {{"bp", "", -1, 1, 1}};
  d.real_aliases = {{"ya", 2, AliasOf::variable, false, ""}, {"t", 0, AliasOf::time, false, ""}};
  d.integer_aliases = {{"ipa", 0, AliasOf::parameter, false, ""}};
  d.boolean_aliases = {{"nbi", 1, AliasOf::variable, true, ""}};
  return d;
}

Description many_reals(int reals) {
  Description d;
  d.states = {{"x", "", -1, 1, 1.0}};
  d.reals = {{"u", "", 0, 1, 2.0}, {"y", "", -1, std::max(reals - 3, 1), 0.0}};
  return d;
}

// The records the description becomes, and the texts and dimensions they point to.
struct Loader::Storage {
  std::vector<STATIC_REAL_DATA> reals, real_params;
  std::vector<STATIC_INTEGER_DATA> integers, integer_params;
  std::vector<STATIC_BOOLEAN_DATA> booleans, boolean_params;
  std::vector<ALIAS_DATA> real_aliases, integer_aliases, boolean_aliases;
  std::vector<std::int64_t> real_offsets, integer_offsets, boolean_offsets;
  std::vector<std::int64_t> real_param_offsets, integer_param_offsets, boolean_param_offsets;
  std::deque<std::string> texts;
  std::deque<DIMENSION_INFO> dimensions;
  std::string prefix;

  const char* text(const std::string& s) { return texts.emplace_back(s).c_str(); }

  // Where MODEL_DATA and SIM_STATE describe one kind of scalars.
  template <class Record>
  struct Place {
    Record*& info;
    std::int64_t& records;
    std::int64_t& scalars;
    std::int64_t*& offsets;
  };

  // Fills the records of one kind, their first scalar indices and the start values of their
  // scalars, and points the model at them.
  template <class Record, class Value>
  void lay_out(const std::vector<Variable>& variables, std::vector<Record>& recs, std::vector<std::int64_t>& offsets,
               std::vector<Value>& values, std::vector<double>& inputs, Place<Record> place) {
    recs.resize(variables.size());
    offsets.resize(std::max<std::size_t>(variables.size(), 1));
    for (std::size_t r = 0; r < variables.size(); ++r) {
      const Variable& v = variables[r];
      Record& rec = recs[r];
      rec.info.name = text(v.name);
      rec.info.comment = text(v.comment);
      rec.info.inputIndex = v.input;
      rec.scalarCount = v.count;
      if (v.count != 1) {
        rec.dimensionCount = 1;
        rec.dimensions = &dimensions.emplace_back(DIMENSION_INFO{0, v.count, -1});
      }
      offsets[r] = static_cast<std::int64_t>(values.size());
      values.insert(values.end(), static_cast<std::size_t>(v.count), static_cast<Value>(v.start));
      if (v.input >= 0) {
        const auto end = static_cast<std::size_t>(v.input + v.count);
        if (inputs.size() < end) inputs.resize(end);
        std::fill(inputs.begin() + v.input, inputs.begin() + static_cast<std::ptrdiff_t>(end), v.start);
      }
    }
    values.reserve(1);  // no null storage, even for an empty kind
    place.info = recs.data();
    place.records = static_cast<std::int64_t>(recs.size());
    place.scalars = static_cast<std::int64_t>(values.size());
    place.offsets = offsets.data();
  }

  void aliases(const std::vector<Alias>& from, std::vector<ALIAS_DATA>& to, ALIAS_DATA*& info, std::int64_t& count) {
    to.resize(from.size());
    info = to.data();
    count = static_cast<std::int64_t>(to.size());
    for (std::size_t i = 0; i < from.size(); ++i) {
      to[i].info.name = text(from[i].name);
      to[i].info.comment = text(from[i].comment);
      to[i].info.inputIndex = -1;
      to[i].negated = from[i].negated ? 1 : 0;
      to[i].targetIndex = from[i].record;
      to[i].targetKind = static_cast<std::int32_t>(from[i].of);
    }
  }
};

Loader::Loader(const Description& d, const std::string& plugin_path) : storage_(new Storage) {
  Storage& s = *storage_;
  record_.data.slots = slots_;
  record_.data.model = &model_;
  record_.data.state = &state_;
  record_.data.callbacks = &callbacks_;
  record_.realTimeScalingFactor = 1.0;
  record_.unused[0] = reinterpret_cast<std::uintptr_t>(this);
  callbacks_.parameterUpdateFunction = reinterpret_cast<qbx_generic_fn>(&tunable_callback);

  std::vector<Variable> reals = d.states;
  for (const Variable& x : d.states) reals.push_back({x.name, "", -1, x.count, -x.start});
  reals.insert(reals.end(), d.reals.begin(), d.reals.end());
  model_.numberOfContinuousStates = static_cast<std::int64_t>(d.states.size());
  for (const Variable& x : d.states) model_.stateScalarCount += x.count;
  s.lay_out(reals, s.reals, s.real_offsets, real_values_, input_values_,
            {model_.realVarInfo, model_.numberOfRealVariables, model_.realScalarCount, state_.realScalarOffsets});
  s.lay_out(d.integers, s.integers, s.integer_offsets, integer_values_, input_values_,
            {model_.integerVarInfo, model_.numberOfIntegerAlgebraicVariables, model_.integerScalarCount,
             state_.integerScalarOffsets});
  s.lay_out(d.booleans, s.booleans, s.boolean_offsets, boolean_values_, input_values_,
            {model_.booleanVarInfo, model_.numberOfBooleanAlgebraicVariables, model_.booleanScalarCount,
             state_.booleanScalarOffsets});
  s.lay_out(d.real_parameters, s.real_params, s.real_param_offsets, real_param_values_, input_values_,
            {model_.realParamInfo, model_.numberOfRealParameters, model_.realParamScalarCount,
             state_.realParamScalarOffsets});
  s.lay_out(d.integer_parameters, s.integer_params, s.integer_param_offsets, integer_param_values_, input_values_,
            {model_.integerParamInfo, model_.numberOfIntegerParameters, model_.integerParamScalarCount,
             state_.integerParamScalarOffsets});
  s.lay_out(d.boolean_parameters, s.boolean_params, s.boolean_param_offsets, boolean_param_values_, input_values_,
            {model_.booleanParamInfo, model_.numberOfBooleanParameters, model_.booleanParamScalarCount,
             state_.booleanParamScalarOffsets});
  input_values_.reserve(1);
  s.aliases(d.real_aliases, s.real_aliases, model_.realAliasInfo, model_.numberOfRealAliases);
  s.aliases(d.integer_aliases, s.integer_aliases, model_.integerAliasInfo, model_.numberOfIntegerAliases);
  s.aliases(d.boolean_aliases, s.boolean_aliases, model_.booleanAliasInfo, model_.numberOfBooleanAliases);
  s.prefix = d.file_prefix;
  model_.filePrefix = s.prefix.c_str();
  model_.numberOfInputVariables = static_cast<std::int64_t>(input_values_.size());

  slot_.realValues = real_values_.data();
  slot_.integerValues = integer_values_.data();
  slot_.booleanValues = boolean_values_.data();
  state_.stopTime = d.stop_time;
  state_.realParamValues = real_param_values_.data();
  state_.integerParamValues = integer_param_values_.data();
  state_.booleanParamValues = boolean_param_values_.data();
  state_.inputValues = input_values_.data();

  kvt_init_nogc();
  library_ = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library_ == nullptr) {
    const char* why = dlerror();
    error_ = why ? why : "cannot load " + plugin_path;
    return;
  }
  init_ = reinterpret_cast<decltype(init_)>(dlsym(library_, "qbx_embedded_server_init"));
  wait_ = reinterpret_cast<decltype(wait_)>(dlsym(library_, "qbx_wait_for_step"));
  update_ = reinterpret_cast<decltype(update_)>(dlsym(library_, "qbx_embedded_server_update"));
  deinit_ = reinterpret_cast<decltype(deinit_)>(dlsym(library_, "qbx_embedded_server_deinit"));
  if (!init_ || !wait_ || !update_ || !deinit_) error_ = plugin_path + " lacks an embedded server entry";
}

Loader::~Loader() {
  finish();
  if (library_ != nullptr) dlclose(library_);
  delete storage_;
}

bool Loader::start(int port) {
  if (!error_.empty() || handle_ != nullptr) return false;
  handle_ = init_(&record_, state_.startTime, 0.0, "", &update_callback, port);
  if (handle_ == nullptr) error_ = "the plug-in's init returned no handle";
  return handle_ != nullptr;
}

void Loader::finish() {
  if (handle_ != nullptr) deinit_(handle_);
  handle_ = nullptr;
}

void Loader::wait() { wait_(handle_); }

int Loader::update(double time) { return update_(handle_, &terminate_, time); }

void Loader::advance(double h) {
  const std::int64_t n = model_.stateScalarCount;
  double* v = real_values_.data();
  v[n] = -v[0] + input_values_[0];
  v[0] += h * v[n];
  slot_.time += h;
}

// Runs inside the error frame of run: it owns nothing, so a raise may leave it.
void Loader::loop(const RunOptions& options, Outcome* outcome) {
  wait();
  for (;;) {
    for (int i = 0; i < options.substeps; ++i) advance(options.step / options.substeps);
    outcome->time = slot_.time;
    ++outcome->updates;
    outcome->changed += update(slot_.time);
    if (terminate_ != 0) {
      outcome->terminated = true;
      return;
    }
    if (std::atomic_ref<std::int32_t>(state_.useStopTime).load() != 0 && slot_.time >= state_.stopTime) {
      outcome->reached_stop_time = true;
      return;
    }
    if (stop_) return;
  }
}

Outcome Loader::run(const RunOptions& options) {
  Outcome outcome;
  if (handle_ == nullptr) {
    outcome.error = "the plug-in was not started";
    return outcome;
  }
  THREAD_DATA td{};
  std::jmp_buf frame;
  td.sim_jumper = &frame;
  pthread_setspecific(kvt_thread_data_key, &td);
  if (setjmp(frame) == 0) {
    loop(options, &outcome);
  } else {
    const char* text = qbx_error_pending();
    outcome.error = text ? text : "an error without a text";
    qbx_error_take(&td);
  }
  pthread_setspecific(kvt_thread_data_key, nullptr);
  return outcome;
}

void Loader::update_callback(qbopcua_instance* instance, double factor) {
  auto* self = reinterpret_cast<Loader*>(instance->unused[0]);
  std::lock_guard lock(self->seen_mutex_);
  self->factors_.push_back(factor);
}

void Loader::tunable_callback(SIM_DATA* data, THREAD_DATA*, const std::uint8_t* selection) {
  auto* self = reinterpret_cast<Loader*>(reinterpret_cast<qbopcua_instance*>(data)->unused[0]);
  {
    std::lock_guard lock(self->seen_mutex_);
    self->selections_.emplace_back(selection, selection + self->selection_length);
  }
  if (self->on_tunable) self->on_tunable(*self);
}

std::vector<double> Loader::factors() const {
  std::lock_guard lock(seen_mutex_);
  return factors_;
}

std::vector<std::vector<std::uint8_t>> Loader::selections() const {
  std::lock_guard lock(seen_mutex_);
  return selections_;
}

}  // namespace quarbel_testkit::classic_loader
