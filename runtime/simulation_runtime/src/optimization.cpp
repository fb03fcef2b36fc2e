// The optimization description (see optimization.hpp).
#include "quarbel_simulation_runtime/optimization.hpp"

#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "quarbel_simulation_runtime/support.hpp"
#include "quarbel_solvers/qbxlog.hpp"
#include "meta_detail.hpp"

namespace quarbel_simulation_runtime::optimization {

namespace qsm = quarbel_sim_meta;

namespace {

// The generated optimization entries, by callback word.
using InputsFn = void (*)(SIM_DATA* data, std::int32_t* first, std::int32_t* second);  // 58
using ParamsFn = void (*)(SIM_DATA* data, std::int32_t* count, std::int32_t** indices);  // 61
using FirstTermFn = std::int32_t (*)(SIM_DATA* data, double** value, std::int16_t* index);  // 56
using SecondTermFn = std::int32_t (*)(SIM_DATA* data, double** value, std::int16_t* first,
                                      std::int16_t* second);  // 57

// Both tables are indexed by which, 0 to 2 for B, C and D; jac rejects other values before it
// reads them.
constexpr const char* COLUMN_NAMES[3] = {"optJacB_column", "optJacC_column", "optJacD_column"};
constexpr const char* CONSTANT_NAMES[3] = {"optJacB_constantEqns", "optJacC_constantEqns",
                                           "optJacD_constantEqns"};

// Every value other than 0 and 1 yields the D index, so the range check has to come first, as it
// does in jac.
std::int32_t jacobian_index(const CALLBACKS* cb, int which) {
  switch (which) {
    case 0:
      return cb->optJacobianIndexB;
    case 1:
      return cb->optJacobianIndexC;
    default:
      return cb->optJacobianIndexD;
  }
}

// The real-variable index of a term's pointer: its distance in reals from values, when it is
// a whole number of reals in 0 .. 2^32 - 1.
std::optional<std::uint32_t> real_index(const double* values, const double* at) {
  // A null on either side gives an empty result, which covers both a missing slot 0 and a term
  // entry that left its pointer unset.
  if (values == nullptr || at == nullptr) return std::nullopt;
  // The work is done on integers because at may point outside the array, where pointer subtraction
  // is undefined. With values at 1000, an at of 1024 gives 24 / 8 = 3, while 1020 leaves a
  // remainder of 4 and gives nothing.
  const auto base = reinterpret_cast<std::uintptr_t>(values);
  const auto p = reinterpret_cast<std::uintptr_t>(at);
  if (p < base || (p - base) % sizeof(double) != 0) return std::nullopt;
  const std::uintptr_t k = (p - base) / sizeof(double);
  if (k > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(k);
}

const double* slot0_reals(const SIM_DATA* data) {
  if (data->slots == nullptr || data->slots[0] == nullptr) return nullptr;
  return data->slots[0]->realValues;
}

bool slot0_exists(const SIM_DATA* data) {
  return data->slots != nullptr && data->slots[0] != nullptr;
}

// Everything describe works on; it lives outside the protected call, so that a jump out of a
// generated function leaks nothing.
struct Work {
  SIM_DATA* data;
  const qsm::Layout& layout;
  const data::ExtraSizes& sizes;
  // Sized to at least one element by describe and prefilled with 0 and -1, the values that stand
  // when the inputs entry is absent or skips an input.
  std::vector<std::int32_t> first, second;
  // Owned here until freed; whoever frees it inside the body sets it back to null, so that the
  // final free in describe cannot release it twice.
  std::int32_t* indices = nullptr;  // the model's parameter index array (C allocator)
  std::optional<qsm::OptInfo> result;
};

// The body of describe; holds nothing that needs destruction while generated code runs.
int describe_body(Work& w) {
  SIM_DATA* data = w.data;
  const CALLBACKS* cb = data->callbacks;
  const MODEL_DATA* m = data->model;
  // The result is created before any generated code runs and filled in place, so a jump can leave
  // it half filled; describe drops it in that case.
  qsm::OptInfo& info = w.result.emplace();
  const std::size_t n = meta::detail::count_of(m->numberOfInputVariables);
  if (cb->optimizationEntry58 != nullptr) {
    reinterpret_cast<InputsFn>(cb->optimizationEntry58)(data, w.first.data(), w.second.data());
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Values of 0 or below are stored as 0, so the list keeps one entry per input: 3, 0, -2
    // becomes 3, 0, 0.
    info.input_values.push_back(w.first[i] > 0 ? static_cast<std::uint32_t>(w.first[i]) : 0u);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Unlike the values, this list is sparse: second = {-1, 4} gives the single pair (1, 4).
    if (w.second[i] >= 0) {
      info.input_indices.emplace_back(static_cast<std::uint32_t>(i),
                                      static_cast<std::uint32_t>(w.second[i]));
    }
  }
  // Both terms are expressed relative to the real values of slot 0, so without that slot neither
  // entry is called.
  if (slot0_exists(data)) {
    if (cb->optimizationEntries[0] != nullptr) {
      double* at = nullptr;
      std::int16_t index = -1;
      const std::int32_t rc =
          reinterpret_cast<FirstTermFn>(cb->optimizationEntries[0])(data, &at, &index);
      // The base is read after the call, so the index is measured from the array that slot 0 holds
      // at that point.
      const auto k = real_index(slot0_reals(data), at);
      if (rc >= 0 && k) {
        qsm::OptTerm term;
        // The index starts at -1, so it is recorded only if the entry set it to 0 or more.
        if (index >= 0) term.second_index = index;
        term.real_index = *k;
        info.first_term = term;
      }
    }
    // Slot 0 is tested again because the first entry received the mutable data and ran in between.
    if (slot0_exists(data) && cb->optimizationEntries[1] != nullptr) {
      double* at = nullptr;
      std::int16_t first = -1, second = -1;
      const std::int32_t rc = reinterpret_cast<SecondTermFn>(cb->optimizationEntries[1])(
          data, &at, &first, &second);
      const auto k = real_index(slot0_reals(data), at);
      if (rc >= 0 && k) {
        qsm::OptTerm term;
        if (first >= 0) term.first_index = first;
        if (second >= 0) term.second_index = second;
        term.real_index = *k;
        info.second_term = term;
      }
    }
  }
  if (cb->optimizationEntry61 != nullptr) {
    // Starting at -1 means that an entry which sets no count adds no addresses.
    std::int32_t count = -1;
    reinterpret_cast<ParamsFn>(cb->optimizationEntry61)(data, &count, &w.indices);
    if (count >= 1 && w.indices != nullptr) {
      for (std::int32_t j = 0; j <= count; ++j) {
        // A parameter index becomes a linear address of 8-byte reals: with real_param_off 200,
        // index 3 gives 224.
        info.parameter_addresses.push_back(w.layout.real_param_off +
                                           8u * static_cast<std::uint32_t>(w.indices[j]));
      }
    }
    // The array is released even when the count was too small to use it, and cleared so that
    // describe's own free does nothing.
    std::free(w.indices);
    w.indices = nullptr;
  }
  info.jac_b = jac(data, w.layout, w.sizes, 0);
  info.jac_c = jac(data, w.layout, w.sizes, 1);
  info.jac_d = jac(data, w.layout, w.sizes, 2);
  // The count is capped before it is narrowed, since a plain cast would wrap a larger one to a
  // small number.
  info.constraints = static_cast<std::uint32_t>(
      std::min<std::size_t>(meta::detail::count_of(m->numberOfOptimizeConstraints), UINT32_MAX));
  info.final_constraints = static_cast<std::uint32_t>(std::min<std::size_t>(
      meta::detail::count_of(m->numberOfOptimizeFinalConstraints), UINT32_MAX));
  return 0;
}

}  // namespace

// Describes one optimization Jacobian, or gives nothing when it lacks columns, seeds, results or a
// coloured pattern. It calls no generated function; it only tests whether the constant one exists.
std::optional<quarbel_sim_meta::OptJac> jac(const SIM_DATA* data,
                                            const quarbel_sim_meta::Layout& layout,
                                            const data::ExtraSizes& sizes, int which) {
  if (which < 0 || which > 2) return std::nullopt;
  const std::int32_t idx = jacobian_index(data->callbacks, which);
  const JACOBIAN_DATA* record = meta::detail::jacobian(data, idx);
  if (record == nullptr) return std::nullopt;
  const JACOBIAN_DATA& j = *record;
  const SPARSE_PATTERN_DATA* pattern = j.forwardPattern;
  if (j.columnCount == 0 || j.forwardSeeds == nullptr || j.forwardResults == nullptr ||
      pattern == nullptr || pattern->colorCount == 0) {
    return std::nullopt;
  }
  const auto n = static_cast<std::uint32_t>(j.columnCount);
  const auto rows = static_cast<std::uint32_t>(j.rowCount);
  auto groups = meta::detail::colour_groups(pattern, n);
  if (!groups) return std::nullopt;
  qsm::OptJac out;
  out.colour_groups = std::move(*groups);
  out.column_rows = meta::detail::column_rows(pattern, n);
  // Entries 7, 8 and 9 of the extra starts are the areas of B, C and D, in the order of which.
  const auto area = static_cast<std::uint32_t>(data::extra(layout, data->model, sizes)[7 + which]);
  // Seeds come first and results follow directly, the same packing add_forward uses for the
  // regions. With area 1000, 2 columns and 3 rows, the seeds are at 1000 and 1008 and the results
  // at 1016, 1024 and 1032.
  for (std::uint32_t c = 0; c < n; ++c) out.seed_addresses.push_back(area + 8u * c);
  for (std::uint32_t r = 0; r < rows; ++r) out.result_addresses.push_back(area + 8u * (n + r));
  out.column_function = COLUMN_NAMES[which];
  out.constant_function = j.forwardConstantFunction != nullptr ? CONSTANT_NAMES[which] : "";
  out.columns = n;
  out.rows = rows;
  return out;
}

std::optional<quarbel_sim_meta::OptInfo> describe(SIM_DATA* data,
                                                  const quarbel_sim_meta::Layout& layout,
                                                  THREAD_DATA* td,
                                                  const data::ExtraSizes& sizes) {
  const std::size_t n = meta::detail::count_of(data->model->numberOfInputVariables);
  // At least one element is allocated even for a model without inputs, so data() points at real
  // storage when it is handed to the inputs entry.
  Work w{data, layout, sizes, std::vector<std::int32_t>(std::max<std::size_t>(n, 1), 0),
         std::vector<std::int32_t>(std::max<std::size_t>(n, 1), -1), nullptr, std::nullopt};
  // Must be paired with the take_capture below, which ends the capture and discards what was
  // collected; it is reached after a caught jump too.
  quarbel_solvers::qbxlog::start_capture();
  int rc = 0;
  if (td == nullptr) {
    rc = describe_body(w);
  } else {
    // The call's own frame is the global frame too: an assertion at a stage that jumps to the
    // global frame lands here, not in a frame of the caller.
    rc = support::protected_global_call(td, [&] {
      return support::protected_call(td, 6, [&] { return describe_body(w); });
    });
  }
  (void)quarbel_solvers::qbxlog::take_capture();
  // A jump out of word 61 may leave the model's array behind.
  std::free(w.indices);
  // A pending error is taken whatever happened, so that none outlives the description.
  const bool pending = td != nullptr && qbx_error_take(td) != 0;
  // A pending error voids the description even if the body ran to its end.
  if (rc == -1 || pending) return std::nullopt;
  return std::move(w.result);
}

}  // namespace quarbel_simulation_runtime::optimization
