#include "quarbel_solvers/simflags.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_solvers::simflags {

const std::array<FlagSpec, FLAG_COUNT> FLAG_TABLE{{
    {"abortSlowSimulation", false},
    {"alarm", true},
    {"clock", true},
    {"cpu", false},
    {"csvOstep", true},
    {"cvodeNonlinearSolverIteration", true},
    {"cvodeLinearMultistepMethod", true},
    {"cx", true},
    {"daeMode", false},
    {"deltaXLinearize", true},
    {"deltaXSolver", true},
    {"embeddedServer", true},
    {"embeddedServerPort", true},
    {"mat_sync", true},
    {"emit_protected", false},
    {"eps", true},
    {"f", true},
    {"help", true},
    {"homAdaptBend", true},
    {"homBacktraceStrategy", true},
    {"homHEps", true},
    {"homMaxLambdaSteps", true},
    {"homMaxNewtonSteps", true},
    {"homMaxTries", true},
    {"homNegStartDir", false},
    {"homotopyOnFirstTry", false},
    {"noHomotopyOnFirstTry", false},
    {"homTauDecFac", true},
    {"homTauDecFacPredictor", true},
    {"homTauIncFac", true},
    {"homTauIncThreshold", true},
    {"homTauMax", true},
    {"homTauMin", true},
    {"homTauStart", true},
    {"idaMaxErrorTestFails", true},
    {"idaMaxNonLinIters", true},
    {"idaMaxConvFails", true},
    {"idaNonLinConvCoef", true},
    {"idaLS", true},
    {"idaScaling", false},
    {"idaSensitivity", false},
    {"ignoreHideResult", false},
    {"iif", true},
    {"iim", true},
    {"iit", true},
    {"ils", true},
    {"initialStepSize", true},
    {"csvInput", true},
    {"stateFile", true},
    {"inputPath", true},
    {"ipopt_hesse", true},
    {"ipopt_init", true},
    {"ipopt_jac", true},
    {"ipopt_max_iter", true},
    {"ipopt_warm_start", true},
    {"jacobian", true},
    {"jacobianNominalFactor", true},
    {"l", true},
    {"l_datarec", false},
    {"logFormat", true},
    {"ls", true},
    {"ls_ipopt", true},
    {"lss", true},
    {"lssMaxDensity", true},
    {"lssMinSize", true},
    {"listVariables", false},
    {"lv", true},
    {"lvMaxWarn", true},
    {"lv_time", true},
    {"lv_system", true},
    {"mbi", true},
    {"mei", true},
    {"maxIntegrationOrder", true},
    {"maxStepSize", true},
    {"maxStepRetries", true},
    {"minRetryStepSize", true},
    {"measureTimePlotFormat", true},
    {"tzo", false},
    {"tzo_l2bn_p1_it", true},
    {"tzo_l2bn_p2_it", true},
    {"tzo_l2bn_p2_lvl", true},
    {"newtonFTol", true},
    {"newtonMaxSteps", true},
    {"newtonMaxStepFactor", true},
    {"newtonXTol", true},
    {"newtonJacUpdates", true},
    {"newton", true},
    {"nls", true},
    {"nlsInfo", false},
    {"nlsLS", true},
    {"nlssMaxDensity", true},
    {"nlssMinSize", true},
    {"nlsJacTestATol", true},
    {"nlsJacTestRTol", true},
    {"noemit", false},
    {"noEquidistantTimeGrid", false},
    {"noEquidistantOutputFrequency", true},
    {"noEquidistantOutputTime", true},
    {"noEventEmit", false},
    {"noRestart", false},
    {"noRootFinding", false},
    {"noScaling", false},
    {"noSuppressAlg", false},
    {"optDebugJac", true},
    {"optimizerNP", true},
    {"optimizerTimeGrid", true},
    {"output", true},
    {"outputFormat", true},
    {"outputPath", true},
    {"override", true},
    {"overrideFile", true},
    {"port", true},
    {"r", true},
    {"reconcile", false},
    {"reconcileBoundaryConditions", false},
    {"reconcileState", false},
    {"gbm", true},
    {"gbctrl", true},
    {"gbctrl_evnt_reinit", false},
    {"gbctrl_filter", true},
    {"gbctrl_fhr", false},
    {"gberr", true},
    {"gbint", true},
    {"gbnls", true},
    {"gbnls_internal_damping", true},
    {"gbnls_internal_jackeep", true},
    {"gbfm", true},
    {"gbfctrl", true},
    {"gbferr", true},
    {"gbfint", true},
    {"gbfnls", true},
    {"gbratio", true},
    {"rt", true},
    {"s", true},
    {"saveInitialGuess_system", true},
    {"single", false},
    {"steps", false},
    {"startTime", true},
    {"steadyState", false},
    {"steadyStateTol", true},
    {"stepSize", true},
    {"stopAtSystem", true},
    {"stopTime", true},
    {"svdCount", true},
    {"svdSigma", true},
    {"svdTol", true},
    {"sx", true},
    {"tolerance", true},
    {"keepHessian", true},
    {"variableFilter", true},
    {"w", false},
    {"lattixNumThreads", true},
    {"lattixScheduler", true},
    {"lattixClustering", true},
    {"lattixClustersPerLevel", true},
    {"lattixExportTaskGraph", true},
    {"lattixImportClustering", true},
    {"lattixDumpStages", true},
}};

std::optional<std::size_t> find_flag(std::string_view name) {
  for (std::size_t row = 0; row < FLAG_TABLE.size(); ++row) {
    if (FLAG_TABLE[row].name == name) return row;
  }
  return std::nullopt;
}

std::string_view JacobianMethod::name(Code code) {
  return code < bicoloredSymbolical ? choices[code].text : choices[bicoloredSymbolical].text;
}

std::atomic<std::uint8_t> CVODE_LINKED{1};
std::atomic<std::uint8_t> EXECUTABLE{0};

bool cvode_linked() { return CVODE_LINKED.load(std::memory_order_relaxed) != 0; }
bool executable_served() { return EXECUTABLE.load(std::memory_order_relaxed) != 0; }

OverridePairs::OverridePairs(std::initializer_list<value_type> pairs) {
  for (const auto& [name, value] : pairs) append(name, value);
}

void OverridePairs::reserve(std::size_t pairs, std::size_t text_bytes) {
  ends_.reserve(ends_.size() + 2 * pairs);
  text_.reserve(text_.size() + text_bytes);
}

bool OverridePairs::append(std::string_view name, std::string_view value) {
  if (name.size() + value.size() > UINT32_MAX - text_.size()) return false;
  text_.append(name);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(value);
  ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  return true;
}

OverridePairs::value_type OverridePairs::operator[](std::size_t i) const {
  const std::string_view text = text_;
  const std::size_t start = i == 0 ? 0 : ends_[2 * i - 1];
  const std::size_t middle = ends_[2 * i];
  return {text.substr(start, middle - start), text.substr(middle, ends_[2 * i + 1] - middle)};
}

OverridePairs::value_type OverridePairs::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("OverridePairs::at");
  return (*this)[i];
}

bool OverridePairs::operator==(const std::vector<NamedText>& pairs) const {
  if (pairs.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    const auto [name, value] = (*this)[i];
    if (name != pairs[i].first || value != pairs[i].second) return false;
  }
  return true;
}

namespace store::imp {
namespace {
// The calling thread's cell, made on first use; a plain pointer, so that finding it takes one
// look-up and no initialisation guard.
QUARBEL_TLS thread_local constinit Cell* CELL = nullptr;
}  // namespace

Cell& FLAGS() {
  Cell* cell = CELL;
  return cell != nullptr ? *cell : quarbel::thread_owned(CELL);
}
}  // namespace store::imp

namespace {

// Replacing the record while a reader holds a reference to it would leave that reader with a
// dangling view; no input can cause this, only a reader that calls back into the store.
store::imp::Cell& writable_cell(const char* operation) {
  store::imp::Cell& cell = store::imp::FLAGS();
  if (cell.readers != 0) {
    std::fprintf(stderr, "simflags::%s called while a reader of the same thread's flags runs\n",
                 operation);
    std::abort();
  }
  return cell;
}

}  // namespace

SimFlags flags() { return *store::imp::FLAGS().flags; }

void set_flags(SimFlags new_flags) {
  store::imp::Cell& cell = writable_cell("set_flags");
  qbxlog::set_mask(new_flags.log_mask);
  qbxlog::set_xml(new_flags.log_xml);
  if (new_flags.lv_time) qbxlog::deactivate();
  *cell.flags = std::move(new_flags);
}

void swap_flags(SimFlags& other) {
  store::imp::Cell& cell = writable_cell("swap_flags");
  std::swap(*cell.flags, other);
}

void swap_flags(FlagsBox& other) {
  writable_cell("swap_flags").flags.swap(other);
}

}  // namespace quarbel_solvers::simflags
