// Logging costs: a message on an inactive stream (no formatting may happen), the same message
// written into a capture and through a sink, in text and XML layout.
#include <benchmark/benchmark.h>

#include <string>

#include "quarbel_solvers/qbxlog.hpp"

namespace {

namespace qs = quarbel_solvers;
namespace ql = quarbel_solvers::qbxlog;

void discard_sink(uint8_t, uint8_t, std::string_view text) { benchmark::DoNotOptimize(text); }

void BM_info_fmt_inactive(benchmark::State& state) {
  ql::set_mask(qs::DEFAULT_LOG_MASK);
  double x = 0.125;
  for (auto _ : state) {
    ql::info_fmt(qs::LOG_NLS_V, false, "iteration {} residual {} step {}", 17, x, "full");
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_info_fmt_inactive);

// A number text is an argument, evaluated before the call: callers that pass one test the
// stream first.
void BM_info_fmt_inactive_guarded(benchmark::State& state) {
  ql::set_mask(qs::DEFAULT_LOG_MASK);
  double x = 0.125;
  for (auto _ : state) {
    if (ql::active(qs::LOG_NLS_V)) {
      ql::info_fmt(qs::LOG_NLS_V, false, "iteration {} residual {}", 17, qs::format_g(x, 6));
    }
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_info_fmt_inactive_guarded);

void BM_info_fmt_active_sink(benchmark::State& state) {
  qs::set_log_sink(&discard_sink);
  ql::set_mask(qs::DEFAULT_LOG_MASK | (uint64_t{1} << qs::LOG_NLS_V));
  ql::set_xml(state.range(0) != 0);
  double x = 0.125;
  for (auto _ : state) {
    ql::info_fmt(qs::LOG_NLS_V, false, "iteration {} residual {}", 17, x);
    benchmark::DoNotOptimize(x);
  }
  ql::set_xml(false);
  qs::set_log_sink(nullptr);
}
BENCHMARK(BM_info_fmt_active_sink)->Arg(0)->Arg(1);

void BM_info_capture(benchmark::State& state) {
  ql::set_mask(qs::DEFAULT_LOG_MASK | (uint64_t{1} << qs::LOG_NLS));
  ql::start_capture();
  size_t n = 0;
  for (auto _ : state) {
    ql::info(qs::LOG_NLS, false, "Newton step accepted");
    if (++n % 4096 == 0) benchmark::DoNotOptimize(ql::take_capture()), ql::start_capture();
  }
  ql::take_capture();
}
BENCHMARK(BM_info_capture);

void BM_debug_vector_double(benchmark::State& state) {
  qs::set_log_sink(&discard_sink);
  ql::set_mask(qs::DEFAULT_LOG_MASK | (uint64_t{1} << qs::LOG_NLS_V));
  std::vector<double> v(static_cast<size_t>(state.range(0)), 1.0 / 3.0);
  for (auto _ : state) ql::debug_vector_double(qs::LOG_NLS_V, "x", v);
  qs::set_log_sink(nullptr);
}
BENCHMARK(BM_debug_vector_double)->Arg(10)->Arg(100);

}  // namespace
