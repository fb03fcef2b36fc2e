// The runtime's side of the nonlinear solvers: the per-system storage kept between solves, the
// three adapters through which a solve reaches the model and the simulation state, the host
// hooks, and the two statistics files per system written with "-nlsInfo".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel_nls/contract.hpp"
#include "quarbel_nls/flags.hpp"
#include "quarbel_simulation_runtime/abi.h"
#include "quarbel/tls.hpp"

namespace quarbel_simulation_runtime::nls {

// One system's storage, owned by its record (solverScratch) and released with the instance.
struct Scratch {
  std::vector<uint32_t> starts;   // n + 1 column starts, empty without a pattern
  std::vector<uint32_t> rows;     // starts[n] row indices
  std::vector<uint32_t> pattern;  // starts, rows and (unless dense) 0-based colours in one array
  quarbel_nls::History history;
  std::vector<double> scaling;  // the residual scales kept between solves
  int32_t call_file = -1;       // the statistics files: both open or both -1
  int32_t iter_file = -1;
  uint8_t dense_built = 0;  // a dense pattern was built for the KINSOL methods
  uint8_t hybrid_state = 1;

  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();  // closes the files
};

// The model adapter: the generated functions of one system.
class CModel final : public quarbel_nls::NlsModel {
 public:
  CModel(SIM_DATA* data, THREAD_DATA* td, NONLINEAR_SYSTEM_DATA* system, uint64_t size,
         int32_t stage, bool sparse_analytic)
      : data_(data), td_(td), system_(system), size_(size), stage_(stage),
        sparse_analytic_(sparse_analytic) {}
  void load_guess(std::span<double> x) override;
  void residual(std::span<const double> x, std::span<double> f) override;
  void jacobian(std::span<const double> x, std::span<double> values) override;
  bool strict_fallback() override;

 private:
  int32_t stage() const;
  uint64_t full_size() const;
  SIM_DATA* data_;
  THREAD_DATA* td_;
  NONLINEAR_SYSTEM_DATA* system_;
  uint64_t size_;
  int32_t stage_;
  bool sparse_analytic_;
};

// The state adapter: the instance's relations, homotopy parameter and failure word.
class CState final : public quarbel_nls::NlsState {
 public:
  CState(SIM_DATA* data, NONLINEAR_SYSTEM_DATA* system) : data_(data), system_(system) {}
  int32_t relation_mode() override;
  void set_relation_mode(bool on) override;
  void relations(std::span<int32_t> out) override;
  std::size_t relation_count() override;
  double lambda() override;
  void set_lambda(double lambda) override;
  void note_failure(uint32_t equation_index) override;

 private:
  SIM_DATA* data_;
  NONLINEAR_SYSTEM_DATA* system_;
};

// The backend adapter: the KINSOL solvers of the nonlinear library, keyed by system number.
class CBackend final : public quarbel_nls::NlsBackend {
 public:
  CBackend(std::span<const uint32_t> starts, std::span<const uint32_t> rows,
           uint32_t system_number, bool use_sparse)
      : starts_(starts), rows_(rows), nnz_(rows.size()), system_number_(system_number),
        use_sparse_(use_sparse) {}
  bool has_sparse() const override;
  bool has_kinsol() const override { return true; }
  bool has_sparse_kinsol() const override { return true; }
  bool solve_sparse(quarbel_nls::NlsSolveRequest& request, const quarbel_nls::LoadGuessFn& load_guess,
                    const quarbel_nls::ResidualFn& residual,
                    const quarbel_nls::JacobianFn& jacobian) const override;
  bool solve_kinsol_dense(quarbel_nls::NlsSolveRequest& request,
                          const quarbel_nls::LoadGuessFn& load_guess,
                          const quarbel_nls::ResidualFn& residual,
                          const quarbel_nls::JacobianFn& jacobian) const override;

 private:
  std::span<const uint32_t> starts_;
  std::span<const uint32_t> rows_;
  std::size_t nnz_;
  uint32_t system_number_;
  bool use_sparse_;
};

// The statistics files of the system being solved on this thread and the number of its call.
struct CsvTarget {
  int32_t call_file = -1;
  int32_t iter_file = -1;
  uint64_t call = 0;
};
QUARBEL_TLS extern thread_local std::optional<CsvTarget> CSV_TARGET;

// The instance's failure word: 0, or 1 + the equation index of the first system whose solve
// failed since the word was last cleared. Kept per instance; null data reads 0.
uint32_t failure_word(const SIM_DATA* data);
// Returns the word and clears it.
uint32_t take_failure_word(const SIM_DATA* data);
// Drops the instance's word (its release).
void forget_failure_word(const SIM_DATA* data);
// The instance's word in place (created 0 when it has none): the instance memory maps it. It
// stays where it is until forget_failure_word; the instance's own thread and the workers of its
// parallel rounds are its only writers.
uint32_t* failure_slot(const SIM_DATA* data);

// Writes one line: every cell quoted with inner quotes doubled, separated by commas, ended by a
// newline; write errors other than interruptions end the attempt silently.
void csv_line(int32_t file, std::span<const std::string> cells);
// The Newton-iteration hook: one row of the "Iter" file of CSV_TARGET (nothing without one).
void write_iter_row(const quarbel_nls::NewtonIter& iteration);
// "{prefix}_NLS{equation}Stats{Call|Iter}.csv".
std::string stats_file_name(std::string_view prefix, int32_t equation, std::string_view kind);

// Installs the host hooks (file prefix, file writer, error notes, variable names, trap). The
// hooks act on the calling thread's instance (its thread data and that data's SIM_DATA).
void install_host_hooks();

// The report of a system that is not solved; 0 when its last solve succeeded, else 1.
int32_t check_nonlinear_solution(SIM_DATA* data, int32_t print, int32_t number);

// Releases what the set-up made for every system (arrays, static data, patterns, scratch) and
// the instance's failure word.
void free_nonlinear_systems(SIM_DATA* data, THREAD_DATA* td);

// The nonlinear pattern record built from the init file (couplingPattern).
struct CouplingPattern {
  uint32_t counts[3] = {0, 0, 0};
  std::vector<uint32_t> offsets_a, offsets_b, items_a, items_b;
};

}  // namespace quarbel_simulation_runtime::nls
