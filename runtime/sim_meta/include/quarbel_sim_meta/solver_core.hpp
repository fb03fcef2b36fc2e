// The integrator core of one model instance: the integrator in use with the state it owns, the
// solver variables and their derivatives, the counters, and the moves of the state vector
// between the core and model memory.
//
// How the core is built (`SolverCore::create`): tolerance = the experiment's tolerance when
// positive, else 1e-6; RTOL = tolerance for every nominal, ATOL = tolerance x nominal (the state
// nominals, then one per DAE algebraic variable); the state maxima and minima from model
// memory. The core's choices the co-simulation driver leaves open are fixed here:
//   - DAE-derivative and DAE-restart flags: both set exactly for IDA in DAE mode (IDA owns y'
//     there, and a DAE needs consistent values after every event); clear otherwise;
//   - DAE mode (IDA only): y holds the states followed by the DAE algebraic variables, whose
//     nominals (the layout's DAE scaling values, 1.0 where not a normal number) follow the
//     state nominals;
//   - CVODE: CVODE chooses its first step; after every restart the next pass sets it from the
//     derivatives. The always-stop and configuration-log flags are clear (the FMU set-up logs
//     the configuration once).
//   - zero-crossing save mode: 0;
//   - initialisation word offset: the layout's initial() flag (initial_off);
//   - consistent-initialisation tolerance: the tolerance above.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quarbel/result.hpp"
#include "quarbel_sim_meta/callbacks.hpp"
#include "quarbel_sim_meta/engine.hpp"
#include "quarbel_sim_meta/events.hpp"
#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_sim_meta/sim_meta.hpp"
#include "quarbel_sim_meta/solver_method.hpp"
#include "quarbel_sim_meta/solver_setup.hpp"
#include "quarbel_sim_meta/stats.hpp"
#include "quarbel_solvers/fixedstep.hpp"
#include "quarbel_solvers/sundials.hpp"
#include "quarbel/tls.hpp"

namespace quarbel_sim_meta::driver {

// The DASKR port with its argument arrays and the counters of earlier restarts.
struct DaskrVariant {
  std::vector<std::int32_t> info;  // INFO, 20 words
  std::vector<double> rtol, atol;
  std::vector<double> rwork;
  std::vector<std::int32_t> iwork;
  std::int32_t idid = 0;
  std::vector<std::int32_t> jroot;
  std::int32_t nrt = 0;
  double* rpar = nullptr;  // handed through; the callbacks do not read them
  std::int32_t* ipar = nullptr;
  bool internal_jacobian = false;  // DASKR differences its own Jacobian
  std::optional<JacAInfo> jac;     // the driver Jacobian's description
  std::uint64_t acc_steps = 0, acc_error_fails = 0, acc_conv_fails = 0;
  std::int32_t work_retries = 0;        // IDID -1 continuations in a row
  std::int32_t short_steps = 0;         // steps in a row too short to move time
  std::int32_t first_step_retries = 0;  // dassl::restart_first_step's counter
};

// Tag 3: the generic Runge-Kutta core, which this runtime refuses; never built.
struct GbodeVariant {};

// The fixed-step explicit Euler step.
struct EulerVariant {
  quarbel_solvers::fixedstep::FixedStep stepper;
  std::vector<std::uint32_t> events;  // zero crossings found by the last step
};

// SUNDIALS CVODE, created by the first pass.
struct CvodeVariant {
  std::optional<quarbel_solvers::sundials::Cvode> cvode;
  CvodeSetup setup;
  std::vector<double> atol;
  double rtol = 1e-6;
  std::int32_t nroots = 0;
  bool recompute_init_step = false;  // set by restart: the next pass sets the first step
  bool always_stop = false;          // pass the stop time once more before stepping
  bool log_configuration = false;    // log the configuration when CVODE is created
  std::int32_t work_retries = 0;     // "too much work" returns continued in a row
  CvodeInitialPoint initial;         // the state and derivatives CVODE was created with
};

// SUNDIALS IDA, created by the first pass.
struct IdaVariant {
  std::optional<quarbel_solvers::sundials::Ida> ida;
  IdaSetup setup;
  std::vector<double> atol;
  double rtol = 1e-6;
  std::int32_t nroots = 0;
  bool jacobian = false;      // ida_jac is installed
  bool ls_retried = false;    // a linear-solver set-up failure was retried
  std::int32_t work_retries = 0;
};

// The integrator in use; the alternative index is the tag of SOLVER_METHOD_NAMES.
using Solver = std::variant<DaskrVariant, CvodeVariant, IdaVariant, GbodeVariant, EulerVariant>;

// The SUNDIALS calls the CVODE and IDA variants make on their live integrator memory, which
// SUNDIALS never refuses there. They go through this per-thread table so that a test can put a
// failing call in place and reach the failure paths; the defaults call the adapters.
struct SundialsCalls {
  using Cvode = quarbel_solvers::sundials::Cvode;
  using Ida = quarbel_solvers::sundials::Ida;
  quarbel::Status (*cvode_set_init_step)(Cvode&, double);
  quarbel::Status (*cvode_set_user_data)(Cvode&, void*);
  quarbel::Status (*cvode_reinit)(Cvode&, double);
  quarbel::Status (*ida_set_user_data)(Ida&, void*);
  quarbel::Status (*ida_set_id)(Ida&, std::span<const double>, bool);
  quarbel::Status (*ida_init_sensitivities)(Ida&, std::span<const double>);
  quarbel::Status (*ida_sens_values)(Ida&, std::span<double>);
  quarbel::Status (*ida_reinit)(Ida&, double);

  static SundialsCalls defaults();
};
QUARBEL_TLS extern thread_local SundialsCalls SUNDIALS_CALLS;

inline constexpr std::string_view CVODE_INIT_FAILED = "##CVODE## Initialization of CVODE solver failed!";
inline constexpr std::string_view CVODE_INIT_STEP_FAILED =
    "##CVODE## CV_MEM_NULL In function CVodeSetInitStep: The cvode mem argument was NULL.";
inline constexpr std::string_view CVODE_USER_DATA_FAILED =
    "##CVODE## CV_MEM_NULL In function CVodeSetUserData: The cvode mem argument was NULL.";
inline constexpr std::string_view CVODE_REINIT_FAILED = "##CVODE## CVodeReInit failed";
inline constexpr std::string_view IDA_INIT_FAILED = "##IDA## Initialization of IDA solver failed!";
inline constexpr std::string_view IDA_SENS_INIT_FAILED = "##IDA## IDASensInit failed";
inline constexpr std::string_view IDA_SET_ID_FAILED = "##IDA## IDASetId failed";
inline constexpr std::string_view IDA_USER_DATA_FAILED =
    "##IDA## In function IDASetUserData: The ida_mem argument was NULL.";
inline constexpr std::string_view IDA_GET_SENS_FAILED = "##IDA## IDAGetSens failed";
inline constexpr std::string_view IDA_REINIT_FAILED = "##IDA## IDAReInit failed";
// "Too much work" returns of CVODE and IDA continued in a row before they count as failures.
inline constexpr std::int32_t SUNDIALS_WORK_RETRIES = 10;

// What a variant step tells the integration pass.
enum class StepCode : std::uint8_t {
  reached = 0,       // stop reached
  intermediate = 1,  // an intermediate step was taken
  root = 2,          // a root was found
  retry = 3,         // repeat the pass
  model_failed = 4,
  integrator_failed = 5,
};

inline constexpr std::size_t CHATTER_RING = 1000;

// Why integrate_to returned.
struct IntegrateEnd {
  enum class Kind : std::uint8_t { reached, terminated, stopped_at };
  Kind kind = Kind::reached;
  bool at_end = false;   // reached: an event or clock was handled less than 1e-15 before target
  bool handled = false;  // reached: an event or clock was handled during the call
  double time = 0.0;     // stopped_at: the event's time
};

// Event policies of integrate_to.
inline constexpr std::uint8_t HANDLE_ALL_EVENTS = 0;
inline constexpr std::uint8_t STOP_AT_TARGET_EVENTS = 1;  // any other value: stop at every event

inline constexpr std::string_view ALARM_ABORT = "simulation aborted (-alarm)";
inline constexpr std::string_view INTEGRATOR_FAILED = "integrator failed";
inline constexpr std::string_view CHATTER_ABORT = "aborting simulation due to chattering";

struct SolverCore {
  Solver solver;
  std::vector<double> y, yp;  // states, then the DAE algebraic solver variables
  std::uint64_t state_count = 0;
  std::uint64_t var_count = 0;  // length of y
  double t = 0.0;
  std::vector<double> nominals, maxima, minima;
  std::uint64_t calls = 0;      // right-hand-side or residual evaluations
  std::uint64_t jacobians = 0;  // Jacobians of the driver's callbacks
  std::uint64_t state_events = 0, time_events = 0;
  std::array<double, CHATTER_RING> ring{};
  std::uint64_t ring_pos = 0, ring_fill = 0;
  bool chatter_reported = false;
  double next_event_bound = std::numeric_limits<double>::infinity();
  double next_sample = std::numeric_limits<double>::infinity();
  double stop_bound = std::numeric_limits<double>::infinity();
  std::uint32_t time_addr = 0, state_addr = 0, deriv_addr = 0;
  std::uint32_t init_word_off = 0;
  std::vector<std::uint32_t> algebraic_offsets;  // from the time address
  bool dae_derivatives = false;
  bool dae_restart_flag = false;
  std::uint8_t zc_save_mode = 0;
  double ic_tolerance = 1e-6;
  double nominal_factor = 1.0;  // -jacobianNominalFactor, else 1.0
  std::uint8_t daskr_jac_method = 1;  // the Jacobian method of the DASKR callbacks
  const Layout* layout = nullptr;

  SolverTag tag() const { return static_cast<SolverTag>(solver.index()); }

  // The core for a resolved method ("dassl" and its spellings, "cvode", "ida", "euler"), with
  // the states read from model memory. Layout and SimMeta must outlive the core.
  static quarbel::Result<SolverCore> create(const SimMeta& meta, SimEngine& engine,
                                            std::string_view method);

  // The callback context of one step attempt.
  ResCtx res_ctx(SimEngine& engine, const Layout& layout) const;

  // States (one block), the algebraic solver variables, with the DAE-derivative flag the
  // derivatives, into model memory.
  quarbel::Status write_states(SimEngine& engine) const;
  // y := the states and the algebraic solver variables of model memory.
  quarbel::Status read_y(SimEngine& engine);
  // read_y, then the state derivatives into yp (grown with zeros to the solver variables).
  quarbel::Status read_states(SimEngine& engine);
  // Without the DAE-derivative flag: functionODE, then the derivatives into yp.
  quarbel::Status refresh_yp(SimEngine& engine);

  // Re-initialises the integrator at (t, y, yp) after an event.
  quarbel::Status restart();
  // A DAE-mode IDA problem after an event: the model's values re-read, the integrator
  // restarted and consistent values computed at t, then written back to the model.
  quarbel::Status dae_restart(SimEngine& engine, ResCtx& ctx);
  // The integrator's counters into `stats` (the method name is the caller's).
  void fill_stats(SolveStats& stats) const;

  // Advances the model from t to target through passes ended by sample times, due clocks and
  // state events, handling them under the event policy; `progress` is set when time advanced
  // or an event or clock was handled. The callbacks use `ctx` (also as the calling thread's
  // RES_CTX, which the caller sets for the attempt).
  quarbel::Result<IntegrateEnd> integrate_to(SimEngine& engine, const SimMeta& meta, ResCtx& ctx,
                                             double target, Samples& samples, sync::Sync& clocks,
                                             std::uint8_t policy, bool& progress);
  // Records a state event of zero crossing `zc` at t and detects chattering.
  quarbel::Status note_chatter(const SimMeta& meta, std::uint32_t zc);
  // The clocks due at `time`: 0 clocks handled, 1 the model terminated, 2 none due.
  quarbel::Result<int> fire_due_clocks(SimEngine& engine, const SimMeta& meta, ResCtx& ctx,
                                       double time, double target, sync::Sync& clocks,
                                       bool& at_end);
  // A state event found by comparing zero-crossing signs: 0 handled, 1 terminated.
  quarbel::Result<int> handle_zc_flips(SimEngine& engine, const SimMeta& meta, ResCtx& ctx,
                                       Samples& samples, sync::Sync& clocks,
                                       std::span<const std::uint32_t> flips);

  // One variant step from t towards stop; the event limit bounds DASKR's stop time.
  quarbel::Result<StepCode> step(SimEngine& engine, ResCtx& ctx, double stop, double limit);

 private:
  quarbel::Result<StepCode> step_daskr(DaskrVariant& v, ResCtx& ctx, double stop, double limit);
  quarbel::Result<StepCode> step_cvode(CvodeVariant& v, ResCtx& ctx, double stop, double limit);
  quarbel::Result<StepCode> step_ida(IdaVariant& v, SimEngine& engine, ResCtx& ctx, double stop,
                                     double limit);
  quarbel::Status create_ida(IdaVariant& v, SimEngine& engine, ResCtx& ctx);
  quarbel::Result<StepCode> step_euler(EulerVariant& v, SimEngine& engine, ResCtx& ctx,
                                       double stop);
};

// The DAE-restart callback of the event updates: consistent values after every evaluation of
// the discrete iteration (SolverCore::dae_restart with the attempt's callback context).
class DaeRestart final : public AfterUpdate {
 public:
  DaeRestart(SolverCore& core, ResCtx& ctx) : core_(core), ctx_(ctx) {}
  quarbel::Status run(SimEngine& engine) override { return core_.dae_restart(engine, ctx_); }

 private:
  SolverCore& core_;
  ResCtx& ctx_;
};

// The text after which a DASKR step counts as too short to move time: 2.220446049250313e-13
// times max(|t|, 1).
inline constexpr double DASKR_SHORT_STEP = 2.220446049250313e-13;
inline constexpr std::int32_t DASKR_WORK_RETRIES = 10000;
inline constexpr std::int32_t DASKR_STUCK_STEPS = 1000;

// The warning for a DASKR failure IDID, empty for one without its own text.
std::string_view daskr_failure_text(std::int32_t idid);

}  // namespace quarbel_sim_meta::driver
