#include "daskr/auxiliary.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace daskr::auxiliary;

std::string captured;
void capture_hook(std::string_view text) { captured += text; }

struct HookGuard {
  HookGuard() {
    captured.clear();
    set_print_hook(capture_hook);
  }
  ~HookGuard() {
    set_print_hook(nullptr);
    xsetf(1);
  }
};

TEST(FmtE2113, MatchesTheFixedLayout) {
  struct Row {
    double value;
    const char* text;
  } rows[] = {
      {1.0, "  1.0000000000000E+00"},
      {-2.5e-300, "-2.5000000000000E-300"},
      {0.0, "  0.0000000000000E+00"},
      {-0.0, " -0.0000000000000E+00"},
      {123456.789, "  1.2345678900000E+05"},
      {1e100, " 1.0000000000000E+100"},
      {__builtin_nan(""), "              NaNE+00"},
      {__builtin_inf(), "              infE+00"},
      {-__builtin_inf(), "             -infE+00"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(fmt_e21_13(r.value), r.text);
  }
}

TEST(Xerrwd, ThroughTheHookAddsValueLines) {
  HookGuard g;
  xerrwd("plain", 1, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(captured, "plain\n");
  captured.clear();
  xerrwd("two ints", 1, 1, 2, 7, -3, 0, 0, 0);
  EXPECT_EQ(captured, "two ints\n      In above message,  I1 = 7   I2 = -3\n");
  captured.clear();
  xerrwd("one int one real", 1, 1, 1, 5, 0, 1, 2.0, 0);
  EXPECT_EQ(captured,
            "one int one real\n      In above message,  I1 = 5\n"
            "      In above message,  R1 =   2.0000000000000E+00\n");
  captured.clear();
  xerrwd("two reals", 1, 1, 0, 0, 0, 2, 1.0, -1.0);
  EXPECT_EQ(captured,
            "two reals\n      In above,  R1 =   1.0000000000000E+00   R2 =  "
            "-1.0000000000000E+00\n");
}

TEST(Xerrwd, SilentWhileMessagesAreOff) {
  HookGuard g;
  EXPECT_EQ(xsetf(0), 1);
  xerrwd("hidden", 1, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(captured, "");
  EXPECT_EQ(xsetf(7), 0);  // not a valid flag: unchanged
  EXPECT_EQ(MESFLG.load(), 0);
  EXPECT_EQ(xsetf(1), 0);
  xerrwd("shown", 1, 1, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(captured, "shown\n");
}

TEST(XerrwdDeathTest, LevelTwoEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(xerrwd("fatal", 1, 2, 0, 0, 0, 0, 0, 0), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        xsetf(0);
        xerrwd("fatal and silent", 1, 2, 0, 0, 0, 0, 0, 0);
      },
      testing::ExitedWithCode(1), "");
}

TEST(Xerrwd, WithoutHookWritesToStandardOutput) {
  set_print_hook(nullptr);
  testing::internal::CaptureStdout();
  xerrwd("to stdout", 1, 1, 1, 42, 0, 0, 0, 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "to stdout\n      In above message,  I1 = 42\n");
}

}  // namespace
