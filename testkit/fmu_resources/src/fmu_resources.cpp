// The resources directory of a kit model's FMU and the generated set-up symbols (see
// fmu_resources.hpp).
#include "quarbel_testkit/fmu_resources.hpp"

#include <cstring>

#include "quarbel_simulation_runtime/generated_fmu.h"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_testkit/models.hpp"

namespace quarbel_testkit::fmu_resources {

namespace {

constexpr std::size_t MAX_ARRAYS = 64;
// The thread-record size of every selected model: at least each kit model's own.
constexpr std::size_t THREAD_DATA_SIZE = 4096;

const qbx_kit_model* SELECTED = nullptr;
Selection CHOSEN;
// The selected model's callback table with entry 78 replaced, when a selection replaces it.
CALLBACKS TABLE{};

}  // namespace

quarbel::Status write(const qbx_kit_model& model, const std::string& dir, const Options& options) {
  const std::string prefix = dir + "/" + model.name;
  const init_writer::Contents init = options.init ? *options.init : models::init_contents(model);
  if (auto done = init_writer::write_file(prefix + "_init.bin", init_writer::write(init)); !done) {
    return done;
  }
  if (options.write_paramdeps) {
    if (auto done = paramdeps_writer::write_file(prefix + "_paramdeps.bin",
                                                 paramdeps_writer::write(options.paramdeps));
        !done) {
      return done;
    }
  }
  if (options.solver) {
    const std::string text = "{\"s\": \"" + *options.solver + "\"}";
    const init_writer::Bytes bytes(text.begin(), text.end());
    if (auto done = init_writer::write_file(prefix + "_flags.json", bytes); !done) return done;
  }
  return {};
}

void select(const qbx_kit_model& model, const Selection& selection) {
  if (selection.arrays.size() > MAX_ARRAYS || model.threadDataSize > THREAD_DATA_SIZE) std::abort();
  SELECTED = &model;
  CHOSEN = selection;
  qbx_fmu3_nArrays = static_cast<int>(selection.arrays.size());
  for (std::size_t i = 0; i < selection.arrays.size(); ++i) {
    qbx_fmu3_arrayVrs[i] = selection.arrays[i].vr;
    qbx_fmu3_arrayLengths[i] = selection.arrays[i].length;
  }
}

}  // namespace quarbel_testkit::fmu_resources

namespace fr = quarbel_testkit::fmu_resources;

extern "C" {

const size_t qbx_fmu_threadDataSize = fr::THREAD_DATA_SIZE;
int qbx_fmu3_nArrays = 0;
uint32_t qbx_fmu3_arrayVrs[fr::MAX_ARRAYS] = {};
uint32_t qbx_fmu3_arrayLengths[fr::MAX_ARRAYS] = {};

void qbx_fmu_setupDataStruc(SIM_DATA* data, THREAD_DATA* td) {
  if (fr::SELECTED == nullptr) std::abort();
  fr::SELECTED->setup(data, td);
  if (fr::CHOSEN.entry78 != nullptr && data->callbacks != nullptr) {
    fr::TABLE = *data->callbacks;
    fr::TABLE.initData = fr::CHOSEN.entry78;
    data->callbacks = &fr::TABLE;
  }
  if (fr::CHOSEN.setup_asserts) {
    const FILE_INFO info = {"Kit.mo", 3, 1, 3, 30, 0};
    qbx_assert_simulation(td, info, "%s", fr::SETUP_ASSERTION);
  }
}

}  // extern "C"
