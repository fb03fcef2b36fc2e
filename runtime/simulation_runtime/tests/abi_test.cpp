// The records header seen from C++: the same layout pins hold (they are static assertions in
// the header), and the exported data have their documented values at load.
#include "quarbel_simulation_runtime/abi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "classic_runtime_support/qbx_alloc.h"
#include "classic_runtime_support/qbx_rc.h"

// Every field of every record at its worked-out position, as C++ sees the header.
#define QBX_RECORD(type, bytes) static_assert(sizeof(type) == (bytes), #type " size");
#define QBX_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " offset");
#include "abi_fields.inc"
#undef QBX_FIELD
#undef QBX_RECORD

namespace {

TEST(Abi, ThreadDataOffsetsMatchTheExportedData) {
  EXPECT_EQ(qbw_td_off_kvt_jumper, offsetof(THREAD_DATA, kvt_jumper));
  EXPECT_EQ(qbw_td_off_global_jumper, offsetof(THREAD_DATA, global_jumper));
  EXPECT_EQ(qbw_td_off_sim_jumper, offsetof(THREAD_DATA, sim_jumper));
  EXPECT_EQ(qbw_td_off_error_stage, offsetof(THREAD_DATA, error_stage));
  EXPECT_EQ(qbw_td_off_kvt_jumper, 0u);
  EXPECT_EQ(qbw_td_off_global_jumper, 40u);
  EXPECT_EQ(qbw_td_off_sim_jumper, 48u);
  EXPECT_EQ(qbw_td_off_error_stage, 56u);
}

TEST(Abi, ConstantsHaveTheirValuesAtLoad) {
  EXPECT_EQ(SIZERINGBUFFER, 3);
  EXPECT_EQ(EVAL_DYNAMIC, 1);
  EXPECT_EQ(EVAL_ALGEBRAIC, 2);
  EXPECT_EQ(EVAL_ZEROCROSS, 4);
  EXPECT_EQ(EVAL_DISCRETE, 8);
  EXPECT_EQ(steadyStateTol, 0.001);
  EXPECT_EQ(RHSFinalFlag, 0);
  EXPECT_EQ(compiledInDAEMode, 0);
  EXPECT_EQ(measure_time_flag, 0);
  for (int i = 0; i < QBX_FLAG_COUNT; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(qbx_flag[i], 0);
    EXPECT_EQ(qbx_flagValue[i], nullptr);
  }
}

// A field written through the record is seen at the byte position that the bridge reads.
TEST(Abi, ThreadDataFieldsLieAtThePublishedBytes) {
  THREAD_DATA td;
  std::memset(&td, 0, sizeof td);
  int frame = 0;
  td.sim_jumper = &frame;
  td.error_stage = -7;
  auto* bytes = reinterpret_cast<unsigned char*>(&td);
  void* sim = nullptr;
  std::memcpy(&sim, bytes + qbw_td_off_sim_jumper, sizeof sim);
  int32_t stage = 0;
  std::memcpy(&stage, bytes + qbw_td_off_error_stage, sizeof stage);
  EXPECT_EQ(sim, &frame);
  EXPECT_EQ(stage, -7);
}

struct SizeRow {
  const char* name;
  std::size_t size;
  std::size_t expected;
};

// The sizes that generated code is compiled against.
TEST(Abi, RecordSizes) {
  const SizeRow rows[] = {
      {"FILE_INFO", sizeof(FILE_INFO), 32},
      {"STATIC_REAL_DATA", sizeof(STATIC_REAL_DATA), 288},
      {"STATIC_INTEGER_DATA", sizeof(STATIC_INTEGER_DATA), 208},
      {"STATIC_BOOLEAN_DATA", sizeof(STATIC_BOOLEAN_DATA), 136},
      {"STATIC_STRING_DATA", sizeof(STATIC_STRING_DATA), 128},
      {"ALIAS_DATA", sizeof(ALIAS_DATA), 104},
      {"base_array_s", sizeof(base_array_s), 32},
      {"CALLBACKS (entries 0 to 79)", sizeof(CALLBACKS), 80 * 8},
      {"MODEL_DATA (87 words)", sizeof(MODEL_DATA), 87 * 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.size, row.expected);
  }
}

// The readers store the experiment texts and the information-file path as reference-counted
// copies made by the strdup slot: plain zero-terminated texts, which the records must hand back
// as such (a counted string would start with its 64-bit length).
TEST(Abi, ExperimentTextsAndInfoFileAreReferenceCountedTexts) {
  static_assert(std::is_same_v<decltype(SIM_STATE::solverMethod), char*>);
  static_assert(std::is_same_v<decltype(SIM_STATE::outputFormat), char*>);
  static_assert(std::is_same_v<decltype(SIM_STATE::variableFilter), char*>);
  static_assert(std::is_same_v<decltype(MODEL_DATA::infoFile), char*>);
  SIM_STATE state{};
  MODEL_DATA model{};
  state.solverMethod = qbx_alloc_interface_rc.strdup("dassl");
  state.outputFormat = qbx_alloc_interface_rc.strdup("mat");
  state.variableFilter = qbx_alloc_interface_rc.strdup(".*");
  model.infoFile = qbx_alloc_interface_rc.strdup("Model_info.json");
  EXPECT_EQ(std::string_view(state.solverMethod), "dassl");
  EXPECT_EQ(std::string_view(state.outputFormat), "mat");
  EXPECT_EQ(std::string_view(state.variableFilter), ".*");
  EXPECT_EQ(std::string_view(model.infoFile), "Model_info.json");
  for (char* text : {state.solverMethod, state.outputFormat, state.variableFilter, model.infoFile}) {
    EXPECT_EQ(qbx_rc_count(text), 1);
    qbx_rc_release(text);
  }
}

}  // namespace
