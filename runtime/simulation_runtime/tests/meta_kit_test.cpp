// The metadata of the kit models: every variable's column is the column of an output row that
// holds its value, and every parameter's address holds its value.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarbel_sim_meta/rows.hpp"
#include "quarbel_simulation_runtime/engine.hpp"
#include "quarbel_simulation_runtime/meta.hpp"
#include "quarbel_testkit/kit_instance.hpp"
#include "quarbel_testkit/models.hpp"
#include "rt_data_fixture.hpp"
#include "testkit/temp_dir.hpp"

// Parameterised cases print as the model's name.
void PrintTo(const qbx_kit_model* model, std::ostream* os) { *os << model->name; }

namespace {

namespace meta = quarbel_simulation_runtime::meta;
namespace qsm = quarbel_sim_meta;
namespace kit = quarbel_testkit::models;

// Each case carries a pointer to a model description and builds its own instance from it in its
// own temporary directory.
class KitColumns : public ::testing::TestWithParam<const qbx_kit_model*> {};

// The metadata is built before any value is written, so it can only describe positions. The test
// then writes known numbers, captures one row, and for each described variable works back from its
// column or address to the number that must be there.
TEST_P(KitColumns, EveryColumnHoldsItsVariable) {
  testkit::TempDir dir;
  auto made = kit::KitInstance::create(*GetParam(), dir.path());
  ASSERT_TRUE(made) << made.error().message;
  kit::KitInstance& instance = **made;
  SIM_DATA* data = instance.data();
  const MODEL_DATA* m = data->model;
  const qsm::Layout layout = rt_data_fixture::layout_of(data);
  quarbel_simulation_runtime::engine::CEngine engine(data, instance.td(), layout);
  const qsm::SimMeta meta = meta::build(data, instance.td(), {}, layout, "kit", {});
  // Distinct values in every slot of the current time point and of the parameters.
  SIM_SLOT* now = data->slots[0];
  // The reals, integers and parameters each count up from their own base. While a group holds
  // fewer than 1000 scalars, a value read from the wrong group or the wrong position therefore
  // shows a different number.
  now->time = 0.25;
  for (std::int64_t q = 0; q < m->realScalarCount; ++q) now->realValues[q] = 1000.0 + q;
  for (std::int64_t q = 0; q < m->integerScalarCount; ++q) now->integerValues[q] = 2000 + q;
  // Booleans can only alternate between 0 and 1, so they cannot tell positions apart; the loop
  // below leaves them uncompared.
  for (std::int64_t q = 0; q < m->booleanScalarCount; ++q) now->booleanValues[q] = q % 2;
  for (std::int64_t q = 0; q < m->realParamScalarCount; ++q) {
    data->state->realParamValues[q] = 3000.0 + q;
  }
  for (std::int64_t q = 0; q < m->integerParamScalarCount; ++q) {
    data->state->integerParamValues[q] = 4000 + q;
  }
  std::vector<double> row;
  ASSERT_TRUE(qsm::driver::capture_full_row(engine, row, 0, layout));
  std::size_t columns = 0, addresses = 0;
  for (const qsm::MetaVar& v : meta.vars) {
    if (const auto* c = std::get_if<qsm::LocationColumn>(&v.location)) {
      // Ends the test before row is indexed beyond its length.
      ASSERT_LT(c->index, row.size()) << v.name;
      if (v.value_type == 3) continue;  // string columns hold interned ids
      double expected = 0.0;
      // Column 0 is the time, also for an alias of it, so real position p sits in column p + 1.
      if (v.name == "time" || c->index == 0) {
        expected = 0.25;
      } else if (v.value_type == 0) {
        expected = 1000.0 + (c->index - 1);
      } else if (v.value_type == 1) {
        // Integers follow the time, the states, as many derivatives and the other reals. With 1
        // state and 2 other reals, column 5 gives 5 - 1 - 2 - 2 = 0, the first integer, which
        // holds 2000.
        expected = 2000.0 + (c->index - 1 - 2 * layout.state_count - layout.other_real_count);
      } else {
        continue;
      }
      const double sign = c->negation == 1 ? -1.0 : 1.0;
      EXPECT_EQ(sign * row[c->index], expected) << v.name;
      ++columns;
    } else if (const auto* a = std::get_if<qsm::LocationAddress>(&v.location)) {
      if (a->real_valued) {
        double value = 0.0;
        ASSERT_TRUE(engine.read_bytes(a->index, std::as_writable_bytes(std::span(&value, 1))));
        // Real parameters lie 8 bytes apart, so an address 16 bytes past the start is position 2
        // and holds 3002.
        EXPECT_EQ(value, 3000.0 + (a->index - layout.real_param_off) / 8) << v.name;
        ++addresses;
      } else if (v.value_type == 1) {
        // Integer parameters are 4 bytes wide, so offset 8 is position 2 and holds 4002. Boolean
        // and string parameters reach neither branch and are not read.
        std::int32_t value = 0;
        ASSERT_TRUE(engine.read_bytes(a->index, std::as_writable_bytes(std::span(&value, 1))));
        EXPECT_EQ(value, 4000 + static_cast<std::int32_t>((a->index - layout.int_param_off) / 4))
            << v.name;
        ++addresses;
      }
    }
  }
  // Without this, a model whose variables were all skipped would pass with nothing compared.
  EXPECT_GE(columns, 1u);
  // The real columns are the reals in slot order: the name of column p + 1 is the name the
  // report gives real position p.
  std::size_t real = 0;
  for (const qsm::MetaVar& v : meta.vars) {
    const auto* c = std::get_if<qsm::LocationColumn>(&v.location);
    // Parameters have no column, bit 8 of the flags marks aliases, which reuse the column of their
    // target, and column 0 is the time. What remains is one entry for each real scalar.
    if (c == nullptr || v.value_type != 0 || (v.flags & 8) != 0 || c->index == 0) continue;
    ASSERT_LT(real, meta.soti.reals.size());
    EXPECT_EQ(c->index, real + 1) << v.name;
    ++real;
  }
  // The loop stops on more real columns than report names; this catches report names left without
  // a column.
  EXPECT_EQ(real, meta.soti.reals.size());
  (void)addresses;
}

INSTANTIATE_TEST_SUITE_P(Models, KitColumns, ::testing::ValuesIn(kit::all()),
                         [](const auto& info) {
                           // The test library accepts only letters, digits and underscores in a
                           // case name.
                           std::string name = info.param->name;
                           for (char& ch : name) {
                             // The cast is needed because std::isalnum is undefined for negative
                             // values, which a plain char can have.
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
                           }
                           return name;
                         });

}  // namespace
