// The metadata builder's second stage (see meta.hpp).
#include <utility>

#include "meta_detail.hpp"

namespace quarbel_simulation_runtime::meta::detail {

namespace qsm = quarbel_sim_meta;

void second_stage(qsm::SimMeta& out, SIM_DATA* data, THREAD_DATA* td, const qsm::Layout& layout,
                  const data::AssemblyWords& words, std::vector<std::string> name_table,
                  const std::string& version) {
  (void)td;
  (void)layout;
  (void)words;
  (void)name_table;
  (void)version;
  const MODEL_DATA* m = data->model;
  if (m->sampleSpecs != nullptr) {
    for (std::size_t i = 0; i < count_of(m->numberOfTimeEvents); ++i) {
      out.sample_indices.push_back(static_cast<std::uint32_t>(m->sampleSpecs[i].index));
    }
  }
  out.linear_system_count = static_cast<std::uint32_t>(count_of(m->numberOfLinearSystems));
}

}  // namespace quarbel_simulation_runtime::meta::detail
