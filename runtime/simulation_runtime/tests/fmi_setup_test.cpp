// The set-up of an FMU instance's C records from the FMU's resources, on every kit model, and
// its failures: each gives its text, releases what the set-up allocated (LeakSanitizer sees the
// rest) and puts the thread's thread-record key back.

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

#include "classic_runtime/classic_runtime.h"
#include "classic_runtime_support/qbx_init.h"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_simulation_runtime/equation_info.hpp"
#include "quarbel_simulation_runtime/fmi_native.hpp"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.h"
#include "quarbel_testkit/fmu_resources.hpp"
#include "quarbel_testkit/models.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace native = quarbel_simulation_runtime::fmi_native;
namespace kit = quarbel_testkit::models;
namespace fr = quarbel_testkit::fmu_resources;
namespace w = quarbel_testkit::init_writer;

void* thread_record() { return pthread_getspecific(kvt_thread_data_key); }

// The start value of a variable of the init file as its records hold it.
struct Expected {
  int group;  // 0 real variable, 1 integer, 2 boolean, 3 string; 4 to 7 the parameters
  std::vector<w::Value> start;
};

int group_of(std::uint8_t c) {
  switch (c) {
    case w::R_STA:
    case w::R_DER:
    case w::R_ALG:
      return 0;
    case w::I_ALG:
      return 1;
    case w::B_ALG:
      return 2;
    case w::S_ALG:
      return 3;
    case w::R_PAR:
      return 4;
    case w::I_PAR:
      return 5;
    case w::B_PAR:
      return 6;
    case w::S_PAR:
      return 7;
    default:
      return -1;
  }
}

// Compares every start value the init file gives with the instance's values: variables in the
// current time slot, parameters in the parameter arrays, each at its scalar offset.
void expect_start_values(const w::Contents& contents, const SIM_DATA* data) {
  const SIM_STATE* s = data->state;
  const SIM_SLOT* slot = data->slots[0];
  const int64_t* offsets[8] = {s->realScalarOffsets,      s->integerScalarOffsets,
                               s->booleanScalarOffsets,   s->stringScalarOffsets,
                               s->realParamScalarOffsets, s->integerParamScalarOffsets,
                               s->booleanParamScalarOffsets, s->stringParamScalarOffsets};
  int64_t index[8] = {};
  for (const w::Variable& v : contents.variables) {
    const int g = group_of(v.class_);
    if (g < 0) continue;
    const int64_t k = index[g]++;
    if (!v.start) continue;
    EXPECT_NE(offsets[g], nullptr) << v.name;
    if (offsets[g] == nullptr) return;
    const int64_t at = offsets[g][k];
    for (std::size_t e = 0; e < v.start->size(); ++e) {
      const w::Value& value = (*v.start)[e];
      const int64_t i = at + static_cast<int64_t>(e);
      SCOPED_TRACE(v.name + "[" + std::to_string(e) + "]");
      switch (g) {
        case 0:
          EXPECT_EQ(slot->realValues[i], std::get<double>(value));
          break;
        case 4:
          EXPECT_EQ(s->realParamValues[i], std::get<double>(value));
          break;
        case 1:
        case 5: {
          const int32_t* values = g == 1 ? slot->integerValues : s->integerParamValues;
          EXPECT_EQ(values[i], std::get<std::int32_t>(value));
          break;
        }
        case 2:
        case 6: {
          const int32_t* values = g == 2 ? slot->booleanValues : s->booleanParamValues;
          EXPECT_EQ(values[i], std::get<bool>(value) ? 1 : 0);
          break;
        }
        default: {
          const qbx_string_t text = (g == 3 ? slot->stringValues : s->stringParamValues)[i];
          EXPECT_EQ(text != nullptr ? qbx_string_text(text) : "", std::get<std::string>(value));
          break;
        }
      }
    }
  }
}

class EveryKitModel : public testing::TestWithParam<const qbx_kit_model*> {};

TEST_P(EveryKitModel, BuildsWithTheInitFilesStartValues) {
  const qbx_kit_model& model = *GetParam();
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(model, dir.path()));
  fr::select(model);
  auto built = native::build(dir.path().c_str(), model.guid);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(thread_record(), built->thread_data);
  EXPECT_EQ(built->thread_data->simData, built->sim_data);
  EXPECT_STREQ(built->sim_data->model->resourceLocation, dir.path().c_str());
  const w::Contents contents = kit::init_contents(model);
  int64_t states = 0;
  for (const w::Variable& v : contents.variables) states += v.class_ == w::R_STA ? 1 : 0;
  EXPECT_EQ(built->sim_data->model->numberOfContinuousStates, states);
  expect_start_values(contents, built->sim_data);
  native::release(built->sim_data, built->thread_data);
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kit, EveryKitModel, testing::ValuesIn(kit::all()),
                         [](const testing::TestParamInfo<const qbx_kit_model*>& info) {
                           return std::string(info.param->name);
                         });

int ENTRY78_CALLS = 0;
bool ENTRY78_SAW_RECORDS = false;

int counting_entry78(SIM_DATA* data, THREAD_DATA* td) {
  ++ENTRY78_CALLS;
  ENTRY78_SAW_RECORDS = data->model->realVarInfo != nullptr && td->simData == data;
  return 0;
}

int asserting_entry78(SIM_DATA*, THREAD_DATA* td) {
  const FILE_INFO info = {"Kit.mo", 9, 1, 9, 10, 0};
  qbx_assert_simulation(td, info, "entry 78 fails");
  return 0;
}

int pending_entry78(SIM_DATA*, THREAD_DATA* td) {
  qbx_error_set(td, "left pending");
  return 0;
}

TEST(Build, CallsEntry78OnceAfterTheRecordsExist) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_oscillator, dir.path()));
  fr::Selection selection;
  selection.entry78 = &counting_entry78;
  fr::select(qbx_kit_oscillator, selection);
  ENTRY78_CALLS = 0;
  auto built = native::build(dir.path().c_str(), qbx_kit_oscillator.guid);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(ENTRY78_CALLS, 1);
  EXPECT_TRUE(ENTRY78_SAW_RECORDS);
  native::release(built->sim_data, built->thread_data);
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

TEST(Build, WithoutATokenTheGuidIsNotChecked) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_decay);
  auto built = native::build(dir.path().c_str(), std::nullopt);
  ASSERT_TRUE(built) << built.error().message;
  native::release(built->sim_data, built->thread_data);
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

struct Failure {
  const char* name;
  fr::Selection selection;
  bool write_resources;
  bool give_resources;
  const char* token;  // null: the model's GUID
  std::string text;   // "{guid}" and "{dir}" stand for the model's GUID and the directory
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

std::string filled(std::string text, const std::string& guid, const std::string& dir) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{guid}", guid}, {"{dir}", dir}}) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class BuildFails : public testing::TestWithParam<Failure> {};

TEST_P(BuildFails, WithItsTextAndReleasesWhatItAllocated) {
  const Failure& f = GetParam();
  const qbx_kit_model& model = qbx_kit_bouncing_ball;
  testkit::TempDir dir;
  if (f.write_resources) {
    ASSERT_TRUE(fr::write(model, dir.path()));
  }
  fr::select(model, f.selection);
  THREAD_DATA before{};
  kvt_init_nogc();
  pthread_setspecific(kvt_thread_data_key, &before);
  auto built = native::build(f.give_resources ? dir.path().c_str() : nullptr,
                             f.token != nullptr ? f.token : model.guid);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message, filled(f.text, model.guid, dir.path()));
  EXPECT_EQ(thread_record(), &before);
  EXPECT_EQ(qbx_error_pending(), nullptr);
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

fr::Selection asserts_in_setup() {
  fr::Selection s;
  s.setup_asserts = true;
  return s;
}

fr::Selection with_entry78(qbx_model_fn entry) {
  fr::Selection s;
  s.entry78 = entry;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, BuildFails,
    testing::Values(
        Failure{"other_guid", {}, true, true, "not-the-guid", "Wrong GUID not-the-guid. Expected {guid}."},
        Failure{"empty_token", {}, true, true, "", "Wrong GUID . Expected {guid}."},
        Failure{"no_resources_directory", {}, true, false, nullptr,
                "The FMU has no resources directory with BouncingBall_init.bin."},
        Failure{"no_init_file", {}, false, true, nullptr, "could not open {dir}/BouncingBall_init.bin"},
        Failure{"setup_function_asserts", asserts_in_setup(), true, true, nullptr,
                "the model could not be set up."},
        Failure{"entry78_asserts", with_entry78(&asserting_entry78), true, true, nullptr,
                "the model could not be set up."},
        Failure{"entry78_leaves_an_error_pending", with_entry78(&pending_entry78), true, true,
                nullptr, "the model could not be set up."}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

TEST(Build, ASecondModelReplacesTheStaticDataAndTheEquationTablePath) {
  testkit::TempDir dir;
  ASSERT_TRUE(fr::write(qbx_kit_torn_linear, dir.path()));
  ASSERT_TRUE(fr::write(qbx_kit_decay, dir.path()));
  fr::select(qbx_kit_torn_linear);
  auto first = native::build(dir.path().c_str(), qbx_kit_torn_linear.guid);
  ASSERT_TRUE(first) << first.error().message;
  namespace qsr = quarbel_simulation_runtime;
  EXPECT_FALSE(qsr::support::STATIC_DATA.linear_systems.empty());
  EXPECT_EQ(qsr::equation_info::TABLE.path, dir.path() + "/" + qbx_kit_torn_linear.name + "_init.bin");
  fr::select(qbx_kit_decay);
  auto second = native::build(dir.path().c_str(), qbx_kit_decay.guid);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(qsr::support::STATIC_DATA.linear_systems.empty());
  EXPECT_EQ(qsr::equation_info::TABLE.path, dir.path() + "/" + qbx_kit_decay.name + "_init.bin");
  native::release(second->sim_data, second->thread_data);
  native::release(first->sim_data, first->thread_data);
  pthread_setspecific(kvt_thread_data_key, nullptr);
}

}  // namespace
