// The simulation flags of the calling thread.
//
// Every runtime library reads its settings from one record, `SimFlags`: the parsed simulation
// flags of the calling thread. The flag parser (`simflags::parse`, in the simulation runtime
// library) fills a record from an argument list; `set_flags` installs it on a thread, `flags`
// copies it (for worker threads) and `swap_flags` exchanges it with an FMU instance's saved copy
// on every entry and exit. Libraries read single fields through `with`:
//
//   double h0 = simflags::with([](const SimFlags& f) { return f.initialStepSize.value_or(0.0); });
//
// A field is unset (an empty optional, a false switch, an empty list, or the choice's `unset`
// code) until its flag is given; readers apply their own defaults. A flag given twice keeps the
// last value unless the field's comment says it accumulates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarbel_solvers::simflags {

// ---------------------------------------------------------------------------------------------
// Vocabulary

// One row of FLAG_TABLE: the flag name without its leading "-", and whether it takes a value.
struct FlagSpec {
  std::string_view name;
  bool takes_value;
};

inline constexpr std::size_t FLAG_COUNT = 158;

// The 158 flag names the runtime knows, in the order of the classic runtime's flag table (flag
// numbers 1 to 157) with "listVariables" inserted after "lssMinSize": row r is flag number r + 1
// for r < 65, row 65 is "listVariables", and row r is flag number r for r > 65. 30 rows are
// switches (no value). "solver" is an alias of "s" and is not a row.
extern const std::array<FlagSpec, FLAG_COUNT> FLAG_TABLE;

// The row of FLAG_TABLE whose name equals `name` exactly (case-sensitive, no leading "-").
std::optional<std::size_t> find_flag(std::string_view name);

// Where a selectable value of a method flag is available; see simflag_values.hpp
// (`Capabilities`, `check`, `supported`).
enum class Offer : std::uint8_t {
  always = 0,
  needs_klu = 1,
  needs_kinsol = 2,
  needs_lis = 3,
  needs_ida = 4,
  needs_cvode = 5,
  needs_optimization = 6,
  never = 7,
};

// One accepted spelling of a method flag with the code it stores.
template <class Code>
struct Choice {
  std::string_view text;
  Code code;
  Offer offer = Offer::always;
};

// The word by which "-lss" and "-nlsLS" select the runtime's own sparse LU package.
inline constexpr std::string_view SPARSE_LU_NAME = "sparselu";

// Each method flag has a descriptor: the code type, the named codes, the flag name (without
// "-") and the accepted spellings in the order error texts and `supported` list them. `pick`
// (in the parser library) looks a value text up in `choices`.

// "-s" (also "-solver"): the integration method, by kind only (which shorthand was named is not
// kept). Kind 0 is resolved by the driver: CVODE when `cvode_linked()`, else DASKR.
struct SolverKind {
  using Code = std::uint8_t;
  static constexpr Code automatic = 0;
  static constexpr Code dassl = 1;
  static constexpr Code ida = 2;
  static constexpr Code cvode = 3;
  static constexpr Code gbode = 4;
  static constexpr Code euler = 5;
  static constexpr Code gbode_shorthand = 6;
  static constexpr Code optimization = 7;
  static constexpr Code unset = 255;
  static constexpr std::string_view flag = "s";
  static constexpr std::array<Choice<Code>, 15> choices{{
      {"auto", automatic, Offer::always},
      {"dassl", dassl, Offer::always},
      {"dasslrt", dassl, Offer::never},
      {"euler", euler, Offer::always},
      {"rungekutta", gbode_shorthand, Offer::never},
      {"heun", gbode_shorthand, Offer::never},
      {"impeuler", gbode_shorthand, Offer::never},
      {"trapezoid", gbode_shorthand, Offer::never},
      {"imprungekutta", gbode_shorthand, Offer::never},
      {"irksco", gbode_shorthand, Offer::never},
      {"rungekuttassc", gbode_shorthand, Offer::never},
      {"gbode", gbode, Offer::never},
      {"ida", ida, Offer::needs_ida},
      {"cvode", cvode, Offer::needs_cvode},
      {"optimization", optimization, Offer::needs_optimization},
  }};
};

// The 15 names "-s" accepts, with the kind each stores.
inline constexpr const auto& SOLVER_METHODS = SolverKind::choices;

// "-nls": the nonlinear solver.
struct NlsMethod {
  using Code = std::int32_t;
  static constexpr Code unset = 0;
  static constexpr Code hybrid = 1;
  static constexpr Code kinsol = 2;
  static constexpr Code newton = 3;
  static constexpr Code mixed = 4;
  static constexpr Code homotopy = 5;
  static constexpr Code experimental_kinsol = 6;
  static constexpr std::string_view flag = "nls";
  static constexpr std::array<Choice<Code>, 6> choices{{
      {"hybrid", hybrid, Offer::always},
      {"kinsol", kinsol, Offer::needs_kinsol},
      {"experimental-kinsol", experimental_kinsol, Offer::needs_kinsol},
      {"newton", newton, Offer::always},
      {"mixed", mixed, Offer::always},
      {"homotopy", homotopy, Offer::always},
  }};
};

// "-ls": the dense linear solver. Its codes differ from those of "-nlsLS" for the same words.
struct LsMethod {
  using Code = std::int32_t;
  static constexpr Code unset = 0;
  static constexpr Code default_ = 1;
  static constexpr Code lapack = 2;
  static constexpr Code totalpivot = 3;
  static constexpr Code klu = 4;
  static constexpr Code lis = 6;
  static constexpr std::string_view flag = "ls";
  static constexpr std::array<Choice<Code>, 5> choices{{
      {"default", default_, Offer::never},
      {"lapack", lapack, Offer::always},
      {"lis", lis, Offer::needs_lis},
      {"totalpivot", totalpivot, Offer::always},
      {"klu", klu, Offer::needs_klu},
  }};
};

// "-nlsLS": the linear solver inside the nonlinear solvers.
struct NlsLsMethod {
  using Code = std::int32_t;
  static constexpr Code unset = 0;
  static constexpr Code default_ = 1;
  static constexpr Code totalpivot = 2;
  static constexpr Code lapack = 3;
  static constexpr Code klu = 4;
  static constexpr Code sparse_lu = 5;
  static constexpr std::string_view flag = "nlsLS";
  static constexpr std::array<Choice<Code>, 5> choices{{
      {"default", default_, Offer::never},
      {"totalpivot", totalpivot, Offer::never},
      {"lapack", lapack, Offer::never},
      {SPARSE_LU_NAME, sparse_lu, Offer::always},
      {"klu", klu, Offer::needs_klu},
  }};
};

// "-lss": the sparse linear solver.
struct Lss {
  using Code = std::int32_t;
  static constexpr Code unset = 0;
  static constexpr Code default_ = 1;
  static constexpr Code klu = 2;
  static constexpr Code sparse_lu = 3;
  static constexpr Code lis = 5;
  static constexpr std::string_view flag = "lss";
  static constexpr std::array<Choice<Code>, 4> choices{{
      {"default", default_, Offer::never},
      {"lis", lis, Offer::needs_lis},
      {SPARSE_LU_NAME, sparse_lu, Offer::always},
      {"klu", klu, Offer::needs_klu},
  }};
};

// "-newton": the damping strategy of the Newton solver.
struct NewtonStrategy {
  using Code = std::int32_t;
  static constexpr Code unset = 0;
  static constexpr Code damped = 1;
  static constexpr Code damped2 = 2;
  static constexpr Code damped_ls = 3;
  static constexpr Code damped_bt = 4;
  static constexpr Code pure = 5;
  static constexpr std::string_view flag = "newton";
  static constexpr std::array<Choice<Code>, 5> choices{{
      {"damped", damped},
      {"damped2", damped2},
      {"damped_ls", damped_ls},
      {"damped_bt", damped_bt},
      {"pure", pure},
  }};
};

// "-idaLS": the linear solver of IDA.
struct IdaLs {
  using Code = std::uint8_t;
  static constexpr Code dense = 0;
  static constexpr Code klu = 1;
  static constexpr Code spgmr = 2;
  static constexpr Code spbcg = 3;
  static constexpr Code sptfqmr = 4;
  static constexpr Code unset = 255;
  static constexpr std::string_view flag = "idaLS";
  static constexpr std::array<Choice<Code>, 5> choices{{
      {"klu", klu},
      {"dense", dense},
      {"spgmr", spgmr},
      {"spbcg", spbcg},
      {"sptfqmr", sptfqmr},
  }};
};

// "-jacobian": how the integrators obtain the ODE Jacobian.
struct JacobianMethod {
  using Code = std::uint8_t;
  static constexpr Code coloredNumerical = 0;
  static constexpr Code internalNumerical = 1;
  static constexpr Code coloredSymbolical = 2;
  static constexpr Code coloredSymbolicalAdjoint = 3;
  static constexpr Code numerical = 4;
  static constexpr Code symbolical = 5;
  static constexpr Code bicoloredSymbolical = 6;
  static constexpr Code unset = 255;
  static constexpr std::string_view flag = "jacobian";
  static constexpr std::array<Choice<Code>, 7> choices{{
      {"coloredNumerical", coloredNumerical},
      {"internalNumerical", internalNumerical},
      {"coloredSymbolical", coloredSymbolical},
      {"coloredSymbolicalAdjoint", coloredSymbolicalAdjoint},
      {"numerical", numerical},
      {"symbolical", symbolical},
      {"bicoloredSymbolical", bicoloredSymbolical},
  }};
  // The spelling of a code; every code above 5 (the unset code included) gives
  // "bicoloredSymbolical".
  static std::string_view name(Code code);
};

// "-iim": the initialization method.
struct InitMethod {
  using Code = std::uint8_t;
  static constexpr Code symbolic = 0;
  static constexpr Code none = 1;
  static constexpr std::string_view flag = "iim";
  static constexpr std::array<Choice<Code>, 2> choices{{
      {"none", none},
      {"symbolic", symbolic},
  }};
};

// "-cvodeLinearMultistepMethod".
struct CvodeLmm {
  using Code = std::uint8_t;
  static constexpr Code adams = 0;
  static constexpr Code bdf = 1;
  static constexpr Code unset = 2;
  static constexpr std::string_view flag = "cvodeLinearMultistepMethod";
  static constexpr std::array<Choice<Code>, 2> choices{{
      {"CV_BDF", bdf},
      {"CV_ADAMS", adams},
  }};
};

// "-cvodeNonlinearSolverIteration".
struct CvodeIteration {
  using Code = std::uint8_t;
  static constexpr Code fixed_point = 0;
  static constexpr Code newton = 1;
  static constexpr Code unset = 2;
  static constexpr std::string_view flag = "cvodeNonlinearSolverIteration";
  static constexpr std::array<Choice<Code>, 2> choices{{
      {"CV_ITER_NEWTON", newton},
      {"CV_ITER_FIXED_POINT", fixed_point},
  }};
};

// "-homotopyOnFirstTry" / "-noHomotopyOnFirstTry": one three-state field; the later flag wins.
struct HomotopyOnFirstTry {
  using Code = std::uint8_t;
  static constexpr Code no = 0;
  static constexpr Code yes = 1;
  static constexpr Code unset = 2;
};

// "-homBacktraceStrategy".
struct HomBacktrace {
  using Code = std::uint8_t;
  static constexpr Code fix = 0;
  static constexpr Code orthogonal = 1;
};

// ---------------------------------------------------------------------------------------------
// The record

// A (name, value) pair of texts: a raw "-gb…" flag or an override assignment.
using NamedText = std::pair<std::string, std::string>;

// The override assignments in order, kept compactly because an override file of up to 256 MiB
// may hold tens of millions of them: all names and values in one text, and per assignment the
// two 32-bit offsets where its name and its value end. An assignment costs 8 bytes plus its two
// texts, which is within two bytes per byte of its "name=value," line.
class OverridePairs {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;

  class const_iterator {
   public:
    using value_type = OverridePairs::value_type;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const OverridePairs* pairs, std::size_t at) : pairs_(pairs), at_(at) {}
    value_type operator*() const { return (*pairs_)[at_]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    const OverridePairs* pairs_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  OverridePairs() = default;
  OverridePairs(std::initializer_list<value_type> pairs);

  // Room for `pairs` more assignments holding `text_bytes` more bytes of names and values.
  void reserve(std::size_t pairs, std::size_t text_bytes);
  // Appends one assignment; false (and nothing appended) when the texts would pass 4 GiB.
  bool append(std::string_view name, std::string_view value);

  std::size_t size() const { return ends_.size() / 2; }
  bool empty() const { return ends_.empty(); }
  value_type operator[](std::size_t i) const;
  value_type at(std::size_t i) const;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const OverridePairs&) const = default;
  // The same assignments in the same order.
  bool operator==(const std::vector<NamedText>& pairs) const;

 private:
  std::string text_;
  std::vector<std::uint32_t> ends_;  // name end, value end, name end, ...
};

struct SimFlags {
  // Reals (64-bit floats).
  std::optional<double> startTime, stopTime, tolerance, stepSize;
  std::optional<double> iit;  // initialization time
  std::optional<double> l;    // linearization time
  std::optional<double> homAdaptBend, homHEps, homTauDecFac, homTauDecFacPredictor, homTauIncFac,
      homTauIncThreshold, homTauMax, homTauMin, homTauStart;
  std::optional<double> newtonFTol, newtonXTol, newtonMaxStepFactor;
  std::optional<double> deltaXSolver, deltaXLinearize, jacobianNominalFactor;
  std::optional<double> nlsJacTestATol, nlsJacTestRTol;
  std::optional<double> svdSigma, svdTol;
  std::optional<double> steadyStateTol;
  std::optional<double> idaNonLinConvCoef, initialStepSize, maxStepSize;
  std::optional<double> minRetryStepSize;  // always greater than 0 when set
  std::optional<double> lssMaxDensity, nlssMaxDensity;
  std::optional<double> noEquidistantOutputTime;
  std::optional<double> rt;  // executable mode only

  // Integers.
  std::optional<std::int32_t> newtonMaxSteps, stopAtSystem, svdCount;
  std::optional<std::int32_t> idaMaxErrorTestFails, idaMaxNonLinIters, idaMaxConvFails;
  std::optional<std::int32_t> maxIntegrationOrder;
  std::optional<std::int32_t> lssMinSize, nlssMinSize;
  std::optional<std::int32_t> optimizerNP, keepHessian;
  std::optional<std::int32_t> lattixNumThreads, lattixClustersPerLevel;
  std::optional<std::int64_t> homMaxLambdaSteps, homMaxNewtonSteps, homMaxTries;  // read as 32-bit
  std::optional<std::int32_t> mat_sync, mei, mbi;  // never negative (a negative value gives 0)
  std::optional<std::int32_t> maxStepRetries;      // never negative
  std::optional<std::int32_t> ils;                 // lambda steps of the homotopy
  std::optional<std::uint32_t> lvMaxWarn, noEquidistantOutputFrequency;
  std::optional<std::uint32_t> alarm;  // seconds; never 0 (0 leaves the field unset)

  // Texts, kept as given.
  std::optional<std::string> outputPath, measureTimePlotFormat, r, iif, optimizerTimeGrid;
  std::optional<std::string> ipopt_init, ipopt_hesse, ipopt_max_iter, ipopt_warm_start, ls_ipopt;
  std::optional<std::string> stateFile, csvInput, inputPath;
  std::optional<std::string> sx, cx, eps, csvOstep, optDebugJac, variableFilter;
  std::optional<std::string> lattixScheduler, lattixClustering, lattixExportTaskGraph,
      lattixImportClustering, lattixDumpStages;
  std::optional<std::string> f, clock, lv_system;  // executable mode only
  // With "-inputPath" dir, "-csvInput" is dir + "/" + value, and so is "-iif" unless its value
  // names an existing file system entry.

  // "mat", "csv", "plt", "arrow" or "empty".
  std::optional<std::string> outputFormat;
  // Every "-override" value, joined by ",".
  std::optional<std::string> override;
  // Every "-overrideFile": the file names joined by "," and the files' assignments (each file's
  // lines joined by ",") joined by ",".
  struct OverrideFiles {
    std::string paths;
    std::string contents;
  };
  std::optional<OverrideFiles> overrideFile;
  // "-saveInitialGuess_system=file,index": the file and the non-negative system index.
  struct SaveInitialGuess {
    std::string file;
    std::int32_t index = 0;
  };
  std::optional<SaveInitialGuess> saveInitialGuess_system;

  // Switches.
  bool noemit = false, listVariables = false, single = false, noScaling = false;
  bool steadyState = false, w = false, daeMode = false, abortSlowSimulation = false;
  bool idaSensitivity = false, noSuppressAlg = false, noEquidistantTimeGrid = false;
  bool noEventEmit = false, reconcile = false, reconcileBoundaryConditions = false;
  bool reconcileState = false, emit_protected = false, ignoreHideResult = false;
  bool noRestart = false, noRootFinding = false, l_datarec = false, homNegStartDir = false;
  bool cpu = false, steps = false, nlsInfo = false;  // executable mode only

  // Method codes (see the descriptors above).
  SolverKind::Code s = SolverKind::unset;
  NlsMethod::Code nls = NlsMethod::unset;
  LsMethod::Code ls = LsMethod::unset;
  NlsLsMethod::Code nlsLS = NlsLsMethod::unset;
  Lss::Code lss = Lss::unset;
  NewtonStrategy::Code newton = NewtonStrategy::unset;
  IdaLs::Code idaLS = IdaLs::unset;
  JacobianMethod::Code jacobian = JacobianMethod::unset;
  InitMethod::Code iim = InitMethod::symbolic;
  CvodeLmm::Code cvodeLinearMultistepMethod = CvodeLmm::unset;
  CvodeIteration::Code cvodeNonlinearSolverIteration = CvodeIteration::unset;
  HomotopyOnFirstTry::Code homotopyOnFirstTry = HomotopyOnFirstTry::unset;
  HomBacktrace::Code homBacktraceStrategy = HomBacktrace::fix;
  // "-logFormat": "text" (false, false), "xml" (true, false), "xmltcp" (true, true; executable
  // mode only).
  bool log_xml = false;
  bool log_tcp = false;

  // "-lv_time=t0,t1": the simulation-time window in which logging is active (t0 <= t1).
  std::optional<std::pair<double, double>> lv_time;
  // "-newtonJacUpdates": four non-negative counts; positions the value does not give hold 10,
  // 3, 1 and 1.
  std::optional<std::array<std::int32_t, 4>> newtonJacUpdates;
  std::optional<std::uint16_t> port;  // executable mode only

  // Derived fields.
  // The "-lv" stream names, trimmed and upper-cased, empty pieces dropped; "-lv" accumulates.
  std::vector<std::string> lv_streams;
  // The "-output" value split at commas outside square brackets; a later "-output" replaces it.
  std::vector<std::string> output_vars;
  // Every flag whose name begins with "gb" (the generic Runge-Kutta options), in order, name
  // without "-"; a switch has the empty value. Kept verbatim for the integrator.
  std::vector<NamedText> gb_options;
  // The override assignments (variable name, unquoted value) from "-override" and then from the
  // "-overrideFile" contents.
  OverridePairs override_pairs;
  // Every argument handed to the parser, in order, the program name included.
  std::vector<std::string> arguments;
  // The log-stream mask built from `lv_streams` (bit n = stream n), bit 63 added for "-w". The
  // default record holds 0; the parser always sets it ({LOG_STDOUT, LOG_ASSERT, LOG_SUCCESS}
  // without "-lv").
  std::uint64_t log_mask = 0;
};

// ---------------------------------------------------------------------------------------------
// The per-thread store
//
// Each thread has one record, created with the default record on first use and released when
// the thread ends. No store operation may run while a reader passed to `with` runs on the same
// thread: `set_flags` and `swap_flags` called from a reader end the process with a message (a
// programmer error); `flags` and nested `with` calls are allowed there.

// An independent copy of the calling thread's record.
SimFlags flags();

// Replaces the calling thread's record. First resets the thread's logging state from the new
// record: the stream mask becomes `log_mask`, block depths and the saved mask are cleared,
// logging is on, the layout is XML when `log_xml`, and the log generation counter is
// incremented; then, when `lv_time` is set, logging is deactivated at once (only bit 63 of the
// mask is kept, plus LOG_STDOUT, LOG_ASSERT and LOG_SUCCESS; the generation counter is
// incremented again).
void set_flags(SimFlags flags);

// A record held on the heap, so that exchanging two of them exchanges pointers. Never empty: it
// starts with the default record, a copy copies the record, and a moved-from box holds a fresh
// default record.
class FlagsBox {
 public:
  FlagsBox() : record_(std::make_unique<SimFlags>()) {}
  explicit FlagsBox(SimFlags record) : record_(std::make_unique<SimFlags>(std::move(record))) {}
  FlagsBox(const FlagsBox& other) : record_(std::make_unique<SimFlags>(*other.record_)) {}
  FlagsBox(FlagsBox&& other) : FlagsBox() { swap(other); }
  FlagsBox& operator=(const FlagsBox& other) {
    if (this != &other) *record_ = *other.record_;
    return *this;
  }
  FlagsBox& operator=(FlagsBox&& other) noexcept {
    swap(other);
    return *this;
  }
  ~FlagsBox() = default;

  SimFlags& operator*() noexcept { return *record_; }
  const SimFlags& operator*() const noexcept { return *record_; }
  SimFlags* operator->() noexcept { return record_.get(); }
  const SimFlags* operator->() const noexcept { return record_.get(); }

  void swap(FlagsBox& other) noexcept { record_.swap(other.record_); }

 private:
  std::unique_ptr<SimFlags> record_;
};

// Exchanges the calling thread's record with `other` in place: no copy, no logging change.
// Calling it twice restores both sides.
void swap_flags(SimFlags& other);
// The same with a boxed record: only the pointers change hands.
void swap_flags(FlagsBox& other);

namespace store::imp {
// The calling thread's record and the depth of the `with` calls running on it.
struct Cell {
  FlagsBox flags;
  int readers = 0;
};
Cell& FLAGS();
}  // namespace store::imp

// Runs `reader(const SimFlags&)` on the calling thread's record in place and returns its result.
template <class Reader>
decltype(auto) with(Reader&& reader) {
  store::imp::Cell& cell = store::imp::FLAGS();
  struct Guard {
    int& readers;
    explicit Guard(int& r) : readers(r) { ++readers; }
    ~Guard() { --readers; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
  } guard(cell.readers);
  return std::forward<Reader>(reader)(static_cast<const SimFlags&>(*cell.flags));
}

// ---------------------------------------------------------------------------------------------
// Process-wide switches

// Whether the CVODE integrator is available (initially 1). Written by `check` at instance
// creation from its capabilities.
extern std::atomic<std::uint8_t> CVODE_LINKED;
// Executable mode (initially 0): the parser accepts the executable-only flags. Nothing in an FMU
// turns it on.
extern std::atomic<std::uint8_t> EXECUTABLE;

bool cvode_linked();
bool executable_served();

}  // namespace quarbel_solvers::simflags
