// The classic records' accessors reach the same bytes in C and C++, at the offsets of the shared
// records, with the widths of the fields they stand for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c/accessor_list.h"
#include "classic_equation_solvers/classic_records.h"

extern "C" {
struct accessor_place {
  int64_t offset;
  int64_t width;
};
void classic_records_c_places(accessor_place* out);
}

namespace {

struct Accessor {
  const char* name;
  int64_t expected;
  int64_t offset;
  int64_t width;
};

std::vector<Accessor> cpp_accessors() {
  std::vector<Accessor> list;
#define CPP_PLACE(name, record, access, offset)                                               \
  {                                                                                           \
    static record storage{};                                                                  \
    record* r = &storage;                                                                     \
    list.push_back({#name, offset,                                                            \
                    int64_t(reinterpret_cast<char*>(&(access)) - reinterpret_cast<char*>(r)), \
                    int64_t(sizeof(access))});                                                \
  }
  CLASSIC_ACCESSORS(CPP_PLACE)
  return list;
}

class Accessors : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Accessors, ReachTheSameBytesInCAndCpp) {
  const std::vector<Accessor> cpp = cpp_accessors();
  std::vector<accessor_place> c(cpp.size());
  classic_records_c_places(c.data());
  const Accessor& a = cpp[GetParam()];
  EXPECT_EQ(a.offset, a.expected) << a.name;
  EXPECT_EQ(c[GetParam()].offset, a.expected) << a.name;
  EXPECT_EQ(c[GetParam()].width, a.width) << a.name;
}

INSTANTIATE_TEST_SUITE_P(All, Accessors, ::testing::Range<std::size_t>(0, cpp_accessors().size()),
                         [](const auto& info) {
                           return std::string(cpp_accessors()[info.param].name);
                         });

TEST(Records, OwnedWordsKeepTheirValues) {
  NONLINEAR_SYSTEM_DATA s{};
  NLS_RESIDUAL_EVALUATIONS(&s) = 41;
  NLS_JACOBIAN_EVALUATIONS(&s) = 42;
  NLS_ITERATIONS(&s) = -43;
  NLS_RESIZABLE_ARRAYS(&s) = &s;
  EXPECT_EQ(s.reserved41[0], 41u);
  EXPECT_EQ(s.reserved41[1], 42u);
  EXPECT_EQ(int64_t(s.reserved41[2]), -43);
  EXPECT_EQ(s.reserved41[3], uint64_t(reinterpret_cast<uintptr_t>(&s)));
  EXPECT_EQ(s.sizeCallback, nullptr);
  THREAD_DATA td{};
  TD_EVAL_FAILED(&td) = 1;
  EXPECT_EQ(td.reserved1 & 0xffffffffu, 1u);
  SIM_STATE st{};
  SIM_NEWTON_STRATEGY(&st) = 2;
  SIM_START_FROM_NLSX(&st) = 0;
  EXPECT_EQ(st.reserved18[0], 2);
  EXPECT_EQ(st.nonlinearLinearMethod, 0);
  MODEL_DATA m{};
  EXPECT_EQ(MODEL_INFO(&m), static_cast<void*>(&m));
}

}  // namespace
