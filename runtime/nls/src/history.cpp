#include <algorithm>
#include <cmath>

#include "contract_violation.hpp"
#include "quarbel_nls/contract.hpp"

namespace quarbel_nls {
namespace {

// |a - b| within 1e-12 relative, the scale at least 1 (a NaN maximum counts as |a|).
bool same_time(double a, double b) {
  double m = std::fmax(std::fabs(a), std::fabs(b));
  if (std::isnan(m)) m = std::fabs(a);
  return std::fabs(a - b) <= 1e-12 * std::fmax(1.0, m);
}

}  // namespace

std::uint64_t effective_size(const NlsParams& p) noexcept {
  const bool dropped =
      (p.homotopy_mode == 2 || p.homotopy_mode == 3) && p.homotopy_support && p.size >= 2;
  return dropped ? p.size - 1 : p.size;
}

void history_store(History& h, std::span<const double> x, double t) {
  if (!h.empty() && same_time(h.front().time, t)) {
    h.front().values.assign(x.begin(), x.end());
    h.front().time = t;
  } else {
    h.push_front(HistoryEntry{t, std::vector<double>(x.begin(), x.end())});
  }
  if (h.size() > 10) h.resize(5);
}

void history_guess(const History& h, const HistorySelection& selection, std::span<double> out,
                   double t) {
  if (!selection) return;
  auto entry = [&](std::size_t i) -> const HistoryEntry& {
    if (i >= h.size() || h[i].values.size() < out.size())
      detail::contract_violation("Out of bounds access");
    return h[i];
  };
  const HistoryEntry& a = entry(selection->first);
  if (!selection->second) {
    std::copy_n(a.values.begin(), out.size(), out.begin());
    return;
  }
  const HistoryEntry& b = entry(*selection->second);
  if (same_time(a.time, b.time)) {
    std::copy_n(a.values.begin(), out.size(), out.begin());
    return;
  }
  const double u = (t - b.time) / (a.time - b.time);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const double ak = a.values[k], bk = b.values[k];
    out[k] = ak == bk ? ak : bk + (ak - bk) * u;
  }
}

void history_clean(History& h, double t) {
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i].time <= t) {
      h.erase(h.begin(), h.begin() + static_cast<long>(i));
      h.resize(1);
      return;
    }
  }
  h.clear();
}

}  // namespace quarbel_nls
