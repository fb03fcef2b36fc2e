// The adapters through which the nonlinear solvers reach a system's generated functions and the
// instance's state, the host hooks, and the statistics files of "-nlsInfo".
//
// Generated functions are called through qbx_run_absorbing_jump: whatever the error stage, a
// raise inside them lands in the adapter and becomes a noted evaluation error, so no jump ever
// crosses the solver's frames. The trampolines hold nothing that needs destruction.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/shim.h"
#include "quarbel_nls/host.hpp"
#include "quarbel_nls/kinsol.hpp"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/fmi.hpp"
#include "quarbel_simulation_runtime/nls.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "quarbel_solvers/solverflags.hpp"

namespace quarbel_simulation_runtime::nls {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_ASSERT;
using quarbel_solvers::LOG_STDOUT;

QUARBEL_TLS thread_local std::optional<CsvTarget> CSV_TARGET;

namespace {

constexpr std::string_view MODEL_ERROR = "the model raised an error while evaluating a Jacobian";

using IterationValuesFn = void (*)(SIM_DATA* data, double* x);
using StrictSetFn = int (*)(SIM_DATA* data, THREAD_DATA* td);

// The generated call of one adapter operation, run by the trampoline under the absorbing frame.
struct Call {
  SIM_DATA* data;
  THREAD_DATA* td;
  NONLINEAR_SYSTEM_DATA* system;
  const double* x;
  double* out;
  int32_t stage;
  int result;
};

void call_iteration_values(void* argument) {
  auto* c = static_cast<Call*>(argument);
  reinterpret_cast<IterationValuesFn>(c->system->iterationValuesCallback)(c->data, c->out);
}

void call_strict_set(void* argument) {
  auto* c = static_cast<Call*>(argument);
  c->result = reinterpret_cast<StrictSetFn>(c->system->strictSetCallback)(c->data, c->td);
}

void call_residual(void* argument) {
  auto* c = static_cast<Call*>(argument);
  void* user_data[3] = {c->data, c->td, nullptr};
  int flag = 1;
  const NONLINEAR_SYSTEM_DATA& s = *c->system;
  if (s.constraintResidualCallback != nullptr && s.strictSetCallback != nullptr) {
    c->result = qbw_protected_residual_con(
        reinterpret_cast<qbw_residual_con_fn>(s.constraintResidualCallback), user_data,
        const_cast<double*>(c->x), c->out, &flag, c->td, c->stage);
  } else {
    c->result = qbw_protected_residual(reinterpret_cast<qbw_residual_fn>(s.residualCallback),
                                       user_data, const_cast<double*>(c->x), c->out, &flag, c->td,
                                       c->stage);
  }
}

// Runs the call; true when it ended normally and left no error pending.
bool run(Call& call, void (*body)(void*)) {
  const int jumped = qbx_run_absorbing_jump(call.td, body, &call, call.stage);
  const bool pending = qbx_error_take(call.td) != 0;
  return jumped == 0 && !pending;
}

// The per-instance failure words.
std::mutex FAILURE_LOCK;
std::unordered_map<const SIM_DATA*, uint32_t> FAILURES;

}  // namespace

uint64_t CModel::full_size() const {
  return system_->varCount > 0 ? static_cast<uint64_t>(system_->varCount) : 0;
}

int32_t CModel::stage() const {
  return quarbel_nls::flags().error_stage.load() == 2 ? 3 : stage_;
}

void CModel::load_guess(std::span<double> x) {
  if (system_->iterationValuesCallback == nullptr) return;
  const uint64_t n = full_size();
  std::vector<double> full;
  double* out = x.data();
  if (x.size() < n) {
    full.assign(n, 0.0);
    out = full.data();
  }
  Call call{data_, td_, system_, nullptr, out, stage(), 0};
  run(call, call_iteration_values);  // a jump or a pending error is dropped
  if (!full.empty()) std::copy_n(full.begin(), x.size(), x.begin());
}

void CModel::residual(std::span<const double> x, std::span<double> f) {
  if (system_->residualCallback == nullptr &&
      !(system_->constraintResidualCallback != nullptr && system_->strictSetCallback != nullptr)) {
    return;
  }
  const uint64_t n = full_size();
  std::vector<double> full_x, full_f;
  const double* in = x.data();
  double* out = f.data();
  if (f.size() < n) {
    full_x.assign(n, 0.0);
    std::copy_n(x.begin(), std::min<std::size_t>(x.size(), n), full_x.begin());
    full_f.assign(n, 0.0);
    in = full_x.data();
    out = full_f.data();
  }
  Call call{data_, td_, system_, in, out, stage(), 0};
  const bool ok = run(call, call_residual);
  if (!ok || call.result == -1) {
    quarbel_nls::note_assert();
  } else if (call.result != 0) {
    quarbel_nls::dt_note_violated();
  }
  if (!full_f.empty()) std::copy_n(full_f.begin(), f.size(), f.begin());
}

namespace {

struct JacobianCall {
  SIM_DATA* data;
  THREAD_DATA* td;
  JACOBIAN_DATA* jac;
  std::span<double> out;
  bool dense;
  std::optional<std::string_view> answer;
};

void call_jacobian(void* argument) {
  auto* c = static_cast<JacobianCall*>(argument);
  c->answer = systems::eval_jacobian(c->data, c->td, c->jac, nullptr, c->out, c->dense);
}

}  // namespace

void CModel::jacobian(std::span<const double> x, std::span<double> values) {
  const uint64_t n = full_size();
  {
    std::vector<double> f(std::max<uint64_t>(n, 1), 0.0);
    residual(x, std::span<double>(f.data(), n));
  }
  const int64_t records = data_->model->numberOfJacobians > 0 ? data_->model->numberOfJacobians : 1;
  const int32_t index = std::max(system_->analyticJacobianIndex, 0);
  if (data_->state->jacobians == nullptr || index >= records) {
    std::fill(values.begin(), values.end(), 0.0);
    return;
  }
  JacobianCall call{data_, td_, &data_->state->jacobians[index], values, !sparse_analytic_, {}};
  const int jumped = qbx_run_absorbing_jump(td_, call_jacobian, &call, td_ ? td_->error_stage : 0);
  if (jumped != 0) {
    qbx_error_take(td_);
    call.answer = MODEL_ERROR;
  }
  if (!call.answer) return;
  if (*call.answer == MODEL_ERROR) {
    quarbel_nls::note_assert();
  } else {
    log::warning(LOG_STDOUT, false, *call.answer);
  }
  std::fill(values.begin(), values.end(), 0.0);
}

bool CModel::strict_fallback() {
  if (system_->strictSetCallback == nullptr) return false;
  Call call{data_, td_, system_, nullptr, nullptr, stage(), 0};
  if (!run(call, call_strict_set)) {
    quarbel_nls::note_assert();
    return false;
  }
  return call.result != 0;
}

// ---- State.

int32_t CState::relation_mode() {
  const SIM_STATE* s = data_->state;
  if (s->relationsFrozenFlag != 0) return 0;
  if (s->initialPhaseFlag != 0) return 2;
  return s->eventEvaluationFlag != 0 ? 1 : 0;
}

void CState::set_relation_mode(bool on) {
  data_->state->relationsFrozenFlag = on ? 0 : 1;
  if (on) data_->state->eventEvaluationFlag = 1;
}

void CState::relations(std::span<int32_t> out) {
  const std::size_t count = std::min(out.size(), relation_count());
  if (count == 0 || data_->state->relationValues == nullptr) return;
  std::copy_n(data_->state->relationValues, count, out.begin());
}

std::size_t CState::relation_count() {
  const int64_t n = data_->model->numberOfRelations;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

double CState::lambda() { return data_->state->lambda; }

void CState::set_lambda(double lambda) { data_->state->lambda = lambda; }

void CState::note_failure(uint32_t equation_index) {
  system_->solveSucceeded = 0;
  const std::lock_guard guard(FAILURE_LOCK);
  uint32_t& word = FAILURES[data_];
  if (word == 0) word = equation_index + 1;
}

uint32_t failure_word(const SIM_DATA* data) {
  const std::lock_guard guard(FAILURE_LOCK);
  const auto it = FAILURES.find(data);
  return it == FAILURES.end() ? 0 : it->second;
}

uint32_t take_failure_word(const SIM_DATA* data) {
  const std::lock_guard guard(FAILURE_LOCK);
  const auto it = FAILURES.find(data);
  if (it == FAILURES.end()) return 0;
  const uint32_t word = it->second;
  it->second = 0;
  return word;
}

void forget_failure_word(const SIM_DATA* data) {
  const std::lock_guard guard(FAILURE_LOCK);
  FAILURES.erase(data);
}

uint32_t* failure_slot(const SIM_DATA* data) {
  const std::lock_guard guard(FAILURE_LOCK);
  // Elements of an unordered_map keep their places through rehashing.
  return &FAILURES[data];
}

// ---- Backend.

namespace {

std::span<const int32_t> as_signed(std::span<const uint32_t> v) {
  return {reinterpret_cast<const int32_t*>(v.data()), v.size()};
}

}  // namespace

bool CBackend::has_sparse() const {
  const uint32_t method = quarbel_solvers::solverflags::nls();
  return !starts_.empty() && (use_sparse_ || method == 2 || method == 6);
}

bool CBackend::solve_sparse(quarbel_nls::NlsSolveRequest& request,
                            const quarbel_nls::LoadGuessFn& load_guess,
                            const quarbel_nls::ResidualFn& residual,
                            const quarbel_nls::JacobianFn& jacobian) const {
  quarbel_nls::kinsol::KinsolRequest pattern;
  pattern.col_starts = as_signed(starts_);
  pattern.row_indices = as_signed(rows_);
  pattern.colors = request.colors;
  pattern.upper = request.max;
  pattern.lower = request.min;
  pattern.nnz = nnz_;
  return quarbel_nls::kinsol::solve_selected(
      system_number_, static_cast<std::size_t>(request.size), pattern, request.nominal,
      request.work, request.time, request.guess, request.x, request.equation_index,
      request.analytic, load_guess, residual, jacobian);
}

bool CBackend::solve_kinsol_dense(quarbel_nls::NlsSolveRequest& request,
                                  const quarbel_nls::LoadGuessFn& load_guess,
                                  const quarbel_nls::ResidualFn& residual,
                                  const quarbel_nls::JacobianFn& jacobian) const {
  const std::vector<double> start(request.x.begin(), request.x.end());
  return quarbel_nls::kinsol::b_solve(system_number_, static_cast<std::size_t>(request.size), 0,
                                      {}, {}, request.nominal, request.time, start, request.guess,
                                      request.x, request.equation_index, load_guess, residual,
                                      request.analytic ? jacobian : quarbel_nls::JacobianFn{});
}

// ---- Statistics files.

Scratch::~Scratch() {
  if (call_file != -1) {
    ::close(call_file);
    if (iter_file != -1) ::close(iter_file);
  }
}

std::string stats_file_name(std::string_view prefix, int32_t equation, std::string_view kind) {
  return fmt::format("{}_NLS{}Stats{}.csv", prefix, equation, kind);
}

void csv_line(int32_t file, std::span<const std::string> cells) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += '"';
    for (const char c : cells[i]) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(file, line.data() + done, line.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void write_iter_row(const quarbel_nls::NewtonIter& iteration) {
  if (!CSV_TARGET || CSV_TARGET->iter_file == -1) return;
  using quarbel_solvers::format_g;
  std::vector<std::string> cells;
  cells.reserve(iteration.iterate.size() + iteration.residual.size() + 7);
  cells.push_back(fmt::format("{}", static_cast<int64_t>(CSV_TARGET->call)));
  cells.push_back(fmt::format("{}", iteration.iteration));
  for (const double v : iteration.iterate) cells.push_back(format_g(v, 6));
  for (const double v : iteration.residual) cells.push_back(format_g(v, 6));
  for (const double v : {iteration.delta_x, iteration.delta_x_scaled, iteration.error_f,
                         iteration.error_f_scaled, iteration.lambda}) {
    cells.push_back(format_g(v, 6));
  }
  csv_line(CSV_TARGET->iter_file, cells);
}

// ---- Host hooks. Each acts on the calling thread's instance: the thread data that
// qbw_thread_data gives (a worker's own record on a worker thread) and its SIM_DATA.

namespace {

SIM_DATA* calling_instance() {
  THREAD_DATA* td = qbw_thread_data();
  return td != nullptr ? td->simData : nullptr;
}

std::string host_file_prefix() {
  const SIM_DATA* data = calling_instance();
  return data != nullptr && data->model != nullptr ? fmi::model_prefix(data->model) : std::string();
}

void host_write_file(std::string_view path, std::string_view content) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int error = 0;
  if (fd < 0) {
    error = errno;
  } else {
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
  }
  if (error != 0) {
    log::warning_fmt(LOG_STDOUT, false, "could not write {}: {}", path, std::strerror(error));
  }
}

void host_note_error(std::string_view message) {
  log::debug(LOG_ASSERT, false, message);
}

void host_note_error_flag() {}

void host_var_names(uint32_t equation_index, std::vector<std::string>& names) {
  names.clear();
  const SIM_DATA* data = calling_instance();
  if (data == nullptr || data->model == nullptr) return;
  names = equation_info::equation_vars(data->model, equation_index);
}

[[noreturn]] void host_trap() {
  support::throw_stream(qbw_thread_data(), "a model error was raised where nothing could absorb it");
}

}  // namespace

void install_host_hooks() {
  namespace host = quarbel_nls::host;
  host::set_file_prefix(host_file_prefix);
  host::set_write_file(host_write_file);
  host::set_note_runtime_error(host_note_error);
  host::set_note_runtime_error_flag(host_note_error_flag);
  host::set_var_names_lookup(host_var_names);
  host::set_trap(host_trap);
}

}  // namespace quarbel_simulation_runtime::nls
