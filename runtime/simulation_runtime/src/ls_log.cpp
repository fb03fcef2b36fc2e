// The dumps of the linear-system solvers on LOG_LS and LOG_LS_V.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/systems.hpp"
#include "quarbel_solvers/format.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_simulation_runtime::systems {

namespace {

namespace log = quarbel_solvers::qbxlog;
using quarbel_solvers::LOG_LS_V;

std::vector<std::string> variable_names(const SIM_DATA* data, const LINEAR_SYSTEM_DATA* s) {
  if (s->equationIndex < 0) return {};
  return equation_info::equation_vars(data->model, static_cast<uint32_t>(s->equationIndex));
}

void write_vars(const LINEAR_SYSTEM_DATA* s, const std::vector<std::string>& names,
                const double* x, int digits) {
  const std::size_t n = s->size > 0 ? static_cast<std::size_t>(s->size) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = i < names.size() ? std::string_view(names[i]) : "";
    log::info_fmt(LOG_LS_V, false, "[{}] {} = {}", i + 1, name,
                  quarbel_solvers::format_g(x[i], digits));
  }
}

}  // namespace

void log_matrix(int stream, std::string_view title, const double* a, std::size_t n) {
  log::info(stream, true, title);
  std::string line;
  for (std::size_t r = 0; r < n; ++r) {
    line.clear();
    for (std::size_t c = 0; c < n; ++c) {
      line += log::g(10, 6, a[c * n + r]);
      line += ' ';
    }
    log::info(stream, false, line);
  }
  log::close(stream);
}

void log_vector(int stream, std::string_view title, const double* v, std::size_t n) {
  log::info(stream, true, title);
  for (std::size_t i = 0; i < n; ++i) {
    log::info_fmt(stream, false, "[{:>2}] {}", i + 1, log::g(20, 12, v[i]));
  }
  log::close(stream);
}

void log_vars(const SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, const double* x,
              int digits) {
  write_vars(system, variable_names(data, system), x, digits);
}

void log_solution(const SIM_DATA* data, const LINEAR_SYSTEM_DATA* system, bool torn,
                  double residual_norm, const double* x, int digits) {
  if (torn) {
    log::info_fmt(LOG_LS_V, true, "Residual Norm {} of solution x:",
                  quarbel_solvers::format_g(residual_norm, 15));
  } else {
    log::info(LOG_LS_V, true, "Solution x:");
  }
  const std::vector<std::string> names = variable_names(data, system);
  log::info_fmt(LOG_LS_V, false, "System {} numVars {}.", system->equationIndex, names.size());
  write_vars(system, names, x, digits);
  log::close(LOG_LS_V);
}

void log_vector_tp(std::string_view title, const double* v, std::size_t n) {
  log::info_fmt(LOG_LS_V, true, "{} [{}-dim]", title, n);
  std::string line;
  for (std::size_t i = 0; i < n; ++i) {
    if (v[i] < -1e300) {
      line += " -INF";
    } else if (v[i] > 1e300) {
      line += " +INF";
    } else {
      line += ' ';
      line += log::g(16, 8, v[i]);
    }
  }
  log::info(LOG_LS_V, false, line);
  log::close(LOG_LS_V);
}

}  // namespace quarbel_simulation_runtime::systems
