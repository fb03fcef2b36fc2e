// A stand-in for the classic simulation executable that drives an embedded-server plug-in
// (libqbopcua's four entries): it lays out a model instance from a small description as the
// classic runtime does, exports the classic runtime's symbols for the plug-in to bind to, loads
// the plug-in with dlopen and runs x' = -x + u (x the first state, u input 0) by explicit Euler
// with one update per output step.
//
//   namespace cl = quarbel_testkit::classic_loader;
//   cl::Loader loader(cl::standard_model(), QBOPCUA_LIBRARY);
//   ASSERT_TRUE(loader.start(port)) << loader.error();
//   const cl::Outcome o = loader.run({.step = 0.25});  // until terminate or the stop time
//
// The loop: the initial wait, then per output step the Euler step, update at the new time, the
// end when update reported terminate, when the stop-time switch is on and the stop time is
// reached, or when stop() was asked. The loop runs in an error frame of its own: an error the
// plug-in raises (throwStreamPrint) ends the run with its text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "qbopcua/qbopcua.h"

namespace quarbel_testkit::classic_loader {

// One variable or parameter record: a scalar, or a one-dimensional array of `count` elements.
struct Variable {
  std::string name;
  std::string comment;
  int input = -1;  // position of its first element in the model's input array, -1 for none
  int count = 1;
  double start = 0;  // every element's start value (a derivative starts at minus its state's)
};

// What an alias names: a variable, a parameter (of its own type) or the time.
enum class AliasOf { variable = 0, parameter = 1, time = 2 };

struct Alias {
  std::string name;
  // The aliased record's index among the records of its type and kind, the real variables
  // counted as the model lays them out: states, derivatives, the others.
  int record = 0;
  AliasOf of = AliasOf::variable;
  bool negated = false;
  std::string comment;
};

struct Description {
  std::string file_prefix = "M";
  std::vector<Variable> states;  // real; each gets its derivative record der(...) after them all
  std::vector<Variable> reals;   // the other real variables, after the derivatives
  std::vector<Variable> integers;
  std::vector<Variable> booleans;
  std::vector<Variable> real_parameters;
  std::vector<Variable> integer_parameters;
  std::vector<Variable> boolean_parameters;
  std::vector<Alias> real_aliases;
  std::vector<Alias> integer_aliases;
  std::vector<Alias> boolean_aliases;
  double stop_time = 1.0;
};

// reals: state x, der(x), y[3], input u (scalars 0, 1, 2..4, 5; u is input 0); integers: k
// (input 1), n; booleans: b, bi (input 2); parameters p (real), ip (integer), bp (boolean);
// aliases: ya of y, t of the time (not published), nbi negating bi, ipa of the parameter ip.
// Start values: x 1, der(x) -1, y 0.5 each, u 2; k 7, n 8; b false, bi true; p 1.5, ip 4,
// bp true. The stop time is 1.
Description standard_model();
// The state x, der(x), the input u and an array y of the rest: `reals` real scalars in all.
Description many_reals(int reals);

struct RunOptions {
  double step = 0.25;  // output step, one update each
  int substeps = 1;    // Euler steps per output step
};

struct Outcome {
  std::string error;  // the text the plug-in raised, empty when none
  long updates = 0;   // update calls made
  long changed = 0;   // of them, those that reported a changed model
  double time = 0;    // the last time published
  bool terminated = false;         // update reported terminate
  bool reached_stop_time = false;  // the stop-time switch was on at the stop time
};

class Loader {
 public:
  Loader(const Description& description, const std::string& plugin_path);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // What went wrong loading the plug-in, empty when nothing did.
  const std::string& error() const { return error_; }
  // qbx_embedded_server_init on the port (as given: the plug-in uses its low 16 bits).
  bool start(int port);
  // qbx_embedded_server_deinit; the destructor calls it too.
  void finish();
  // The loop described above; only one run at a time.
  Outcome run(const RunOptions& options);
  // Ends runs after their current update, this one and later ones (a run waiting for a client
  // waits on).
  void stop() { stop_ = true; }

  // The four entries for loops of a test's own; update's terminate is kept here.
  void wait();
  int update(double time);
  bool terminate_reported() const { return terminate_ != 0; }
  // One Euler step of x' = -x + u.
  void advance(double h);

  qbopcua_instance& record() { return record_; }
  SIM_STATE& state() { return state_; }
  // The model's storage (slot 0 and SIM_STATE's arrays).
  std::vector<double>& reals() { return real_values_; }
  std::vector<std::int32_t>& integers() { return integer_values_; }
  std::vector<std::int32_t>& booleans() { return boolean_values_; }
  std::vector<double>& real_parameters() { return real_param_values_; }
  std::vector<std::int32_t>& integer_parameters() { return integer_param_values_; }
  std::vector<std::int32_t>& boolean_parameters() { return boolean_param_values_; }
  std::vector<double>& inputs() { return input_values_; }

  // What the loader's callbacks saw: the factors the update callback got, and the selections
  // (their first selection_length bytes) the tunable-parameter callback got. on_tunable runs in
  // the tunable-parameter callback, as the generated recomputation would.
  std::vector<double> factors() const;
  std::vector<std::vector<std::uint8_t>> selections() const;
  std::size_t selection_length = 0;
  std::function<void(Loader&)> on_tunable;

 private:
  struct Storage;
  static void update_callback(qbopcua_instance* instance, double factor);
  static void tunable_callback(SIM_DATA* data, THREAD_DATA* td, const std::uint8_t* selection);
  void loop(const RunOptions& options, Outcome* outcome);

  // The loader's record leads: the plug-in sees it as qbopcua_instance, and its first unused
  // word points back here.
  qbopcua_instance record_{};
  MODEL_DATA model_{};
  SIM_STATE state_{};
  SIM_SLOT slot_{};
  SIM_SLOT* slots_[3] = {&slot_, &slot_, &slot_};
  CALLBACKS callbacks_{};
  std::vector<double> real_values_, real_param_values_, input_values_;
  std::vector<std::int32_t> integer_values_, boolean_values_, integer_param_values_, boolean_param_values_;
  Storage* storage_ = nullptr;

  void* library_ = nullptr;
  decltype(&qbx_embedded_server_init) init_ = nullptr;
  decltype(&qbx_wait_for_step) wait_ = nullptr;
  decltype(&qbx_embedded_server_update) update_ = nullptr;
  decltype(&qbx_embedded_server_deinit) deinit_ = nullptr;
  void* handle_ = nullptr;
  std::string error_;
  int terminate_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex seen_mutex_;
  std::vector<double> factors_;
  std::vector<std::vector<std::uint8_t>> selections_;
};

}  // namespace quarbel_testkit::classic_loader
