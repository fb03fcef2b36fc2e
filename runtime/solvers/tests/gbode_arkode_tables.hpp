// Butcher tables of the catalogue handed to ARKODE.
#pragma once

#include <arkode/arkode_butcher.h>

#include <cstddef>
#include <vector>

#include "quarbel_solvers/gbode/tableau.hpp"

namespace gbode_arkode {

// The ARKODE table of `tab`, with its embedded weights when `embedded` (the caller frees it).
// ARKODE 6.4 reuses the last stage derivative as the next step's first one whenever the last
// node is 1, also for methods whose last row of A is not b (SUNDIALS issue 311). Such a table
// gets a trailing stage of node 0 and weight 0, which leaves the result unchanged.
inline ARKodeButcherTable butcher(const quarbel_solvers::gbode::tableau::Tableau& tab,
                                  bool embedded) {
  const std::size_t s = tab.stages;
  bool last_row_is_b = true;
  for (std::size_t j = 0; j < s; ++j) last_row_is_b &= tab.a[(s - 1) * s + j] == tab.b[j];
  const bool pad = tab.c[s - 1] == 1.0 && !last_row_is_b;
  const std::size_t m = pad ? s + 1 : s;
  const bool with_d = embedded && tab.bt.has_value();
  std::vector<double> c(m, 0.0), a(m * m, 0.0), b(m, 0.0), d(m, 0.0);
  for (std::size_t i = 0; i < s; ++i) {
    c[i] = tab.c[i];
    b[i] = tab.b[i];
    if (with_d) d[i] = (*tab.bt)[i];
    for (std::size_t j = 0; j < s; ++j) a[i * m + j] = tab.a[i * s + j];
  }
  return ARKodeButcherTable_Create(static_cast<int>(m), tab.order, with_d ? tab.order_embedded : 0,
                                   c.data(), a.data(), b.data(), with_d ? d.data() : nullptr);
}

}  // namespace gbode_arkode
