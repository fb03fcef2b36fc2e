// format_g and format_e against glibc's printf ("%.*g", "%e") on a million random doubles of
// every exponent range, subnormals included, with precisions 1 to 17; the same values through
// qbxlog::e and qbxlog::f with up to 20 and 25 digits.
//
// printf renders the exact binary value and chooses the %g form after rounding. Our texts differ
// from it in the documented ways only, and every difference must be explained by one of them:
//  - spelling: "NaN" for every NaN, positive zero for negative zero in the exponent layouts;
//  - form: format_g chooses fixed or exponent form from the exponent before rounding, so the
//    text equals the reference built from printf's exact renderings under that rule;
//  - mantissa: the exponent form renders m = x / 10^e, itself a rounded double, so its last
//    digit may differ where x lies within a few ulps of a rounding midpoint (by one unit at low
//    precisions, by a few units at 16 and 17 digits, where an ulp of m exceeds a unit);
//  - power of ten: within a few ulps of a power of ten the rounded log10 and m may put x in the
//    neighbouring decade; the text must still be within one unit of its last digit of x.
// The counts are printed per precision; the mantissa differences grow with the precision.
#include "quarbel_solvers/format.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using quarbel_solvers::format_e;
using quarbel_solvers::format_g;

std::string printf_text(const char* format, int precision, double x) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, precision, x);
  return buf;
}

std::string strip_zeros(std::string s) {
  const size_t e = s.find('e');
  std::string tail = e == std::string::npos ? "" : s.substr(e);
  std::string body = s.substr(0, e);
  if (body.find('.') != std::string::npos) {
    while (body.back() == '0') body.pop_back();
    if (body.back() == '.') body.pop_back();
  }
  return body + tail;
}

// The exact decimal exponent of finite nonzero x: no double lies close enough to a power of ten
// for 30 digits to carry.
int exact_exponent(double x) {
  const std::string s = printf_text("%.*e", 30, x);
  return std::atoi(s.c_str() + s.find('e') + 1);
}

// What format_g must give under its rule, built from printf's exact renderings.
std::string rule_reference(double x, int p) {
  const int e = exact_exponent(x);
  if (e < -4 || e >= p) return strip_zeros(printf_text("%.*e", p - 1, x));
  return strip_zeros(printf_text("%.*f", std::max(p - 1 - e, 0), x));
}

// An exponent-form text as an integer of `width` significant digits and the power of ten of its
// last digit.
struct Scaled {
  __int128 digits = 0;
  int last_exp = 0;
  bool negative = false;
};

bool parse_exponent_form(const std::string& s, int width, Scaled& out) {
  const size_t e = s.find('e');
  if (e == std::string::npos) return false;
  out = Scaled{};
  int n = 0;
  for (size_t i = 0; i < e; ++i) {
    if (s[i] == '-') out.negative = true;
    if (s[i] >= '0' && s[i] <= '9') {
      out.digits = out.digits * 10 + (s[i] - '0');
      ++n;
    }
  }
  if (n > width) return false;
  for (; n < width; ++n) out.digits *= 10;
  out.last_exp = std::atoi(s.c_str() + e + 1) - (width - 1);
  return true;
}

long double to_long_double(__int128 digits, int exp10) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(digits % 10)));
    digits /= 10;
  } while (digits != 0);
  text += 'e' + std::to_string(exp10);
  return std::strtold(text.c_str(), nullptr);
}

// Mantissa rounding: both texts in exponent form, and ours the correct rendering of a value
// within the error of m = x / 10^e (the power, the division and the scaling each round, a few
// ulps in all) of x: |text - x| <= half a unit of its last digit + 4 ulps of x.
bool is_mantissa_difference(double x, const std::string& want, const std::string& got,
                            int width) {
  Scaled a, b;
  if (!parse_exponent_form(want, width, a) || !parse_exponent_form(got, width, b)) return false;
  if (a.negative != b.negative) return false;
  const long double v = to_long_double(b.digits, b.last_exp);
  const long double ax = std::fabs(static_cast<long double>(x));
  const long double half_unit = to_long_double(5, b.last_exp - 1);
  return std::fabs(v - ax) <= half_unit + ax * 4 * 0x1p-52L;
}

bool is_power_of_ten_neighbour(double x, const std::string& got, int p) {
  const long double ax = std::fabs(static_cast<long double>(x));
  const long double decade = std::pow(10.0L, std::round(std::log10(ax)));
  if (std::fabs(ax - decade) > decade * 8 * 0x1p-53L) return false;
  const long double v = std::fabs(std::strtold(got.c_str(), nullptr));
  return std::fabs(v - ax) <= decade * std::pow(10.0L, 1 - p);
}

// Random doubles of several kinds, so that every exponent, subnormals, rounding midpoints and
// powers of ten all occur often.
double random_double(std::mt19937_64& rng, int p) {
  std::uniform_int_distribution<int> kind(0, 9);
  switch (kind(rng)) {
    case 0:
    case 1:
    case 2: {  // any bit pattern: uniform over exponents, subnormals, infinities, NaNs
      return std::bit_cast<double>(rng());
    }
    case 3: {  // subnormals
      return std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);
    }
    case 4:
    case 5: {  // p + 1 digits ending in 5: near the midpoint of two p-digit texts
      std::string s = (rng() & 1) ? "-" : "";
      s += char('1' + rng() % 9);
      s += '.';
      for (int i = 1; i < p; ++i) s += char('0' + rng() % 10);
      s += '5';
      s += 'e' + std::to_string(static_cast<int>(rng() % 617) - 308);
      return std::strtod(s.c_str(), nullptr);
    }
    case 6: {  // around a power of ten, a few ulps either side
      const double ten = std::pow(10.0, static_cast<int>(rng() % 600) - 300);
      double x = ten;
      const int steps = static_cast<int>(rng() % 7) - 3;
      for (int i = 0; i < std::abs(steps); ++i) x = std::nextafter(x, steps < 0 ? 0.0 : 1e308);
      return x;
    }
    case 7: {  // integers and binary fractions
      const double v = static_cast<double>(rng() % 2000000) / (1 << (rng() % 12));
      return (rng() & 1) ? -v : v;
    }
    default: {  // uniform within a random decade
      std::uniform_real_distribution<double> u(1.0, 10.0);
      return u(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    }
  }
}

enum Reason { Agree, Spelling, Form, Mantissa, PowerOfTen, Unexplained, REASONS };
constexpr std::array<const char*, REASONS> REASON_NAMES = {
    "agree", "spelling", "form", "mantissa", "pow10", "UNEXPLAINED"};

Reason classify_g(double x, int p, const std::string& got) {
  const std::string want = printf_text("%.*g", p, x);
  if (got == want) return Agree;
  if (std::isnan(x)) return got == "NaN" ? Spelling : Unexplained;
  if (!std::isfinite(x) || x == 0) return Unexplained;  // printf spells these as we do
  const std::string rule = rule_reference(x, p);
  if (got == rule) return Form;
  if (is_mantissa_difference(x, rule, got, p)) return Mantissa;
  if (is_power_of_ten_neighbour(x, got, p)) return PowerOfTen;
  return Unexplained;
}

// The exponent layout with `digits` digits after the point against printf's "%.*e".
Reason classify_e(double x, int digits, const std::string& got) {
  const std::string want = printf_text("%.*e", digits, x);
  if (got == want) return Agree;
  if (std::isnan(x)) return got == "NaN" ? Spelling : Unexplained;
  if (x == 0) return std::signbit(x) && got == want.substr(1) ? Spelling : Unexplained;
  if (!std::isfinite(x)) return Unexplained;
  if (is_mantissa_difference(x, want, got, digits + 1)) return Mantissa;
  if (is_power_of_ten_neighbour(x, got, digits + 1)) return PowerOfTen;
  return Unexplained;
}

// The fixed layout is exact: it must equal printf's "%.*f" for every finite value.
Reason classify_f(double x, int digits, const std::string& got) {
  if (std::isnan(x)) return got == "NaN" ? Spelling : Unexplained;
  return got == printf_text("%.*f", digits, x) ? Agree : Unexplained;
}

// Eight shards of 125000 values each, run by CTest side by side.
constexpr int shards = 8;
constexpr int per_shard = 125000;

class FormatAgainstPrintf : public ::testing::TestWithParam<int> {};

TEST_P(FormatAgainstPrintf, DiffersOnlyInDocumentedWays) {
  const int shard = GetParam();
  std::mt19937_64 rng(0x5eed0000u + static_cast<unsigned>(shard));
  std::array<std::array<long, REASONS>, 18> g_counts{};
  std::array<long, REASONS> e_counts{}, e_layout_counts{}, f_counts{};
  int reported = 0;
  for (int i = 0; i < per_shard; ++i) {
    const int p = i % 17 + 1;
    const double x = random_double(rng, p);
    const std::string g = format_g(x, p);
    const Reason rg = classify_g(x, p, g);
    ++g_counts[static_cast<size_t>(p)][rg];
    const std::string e = format_e(x);
    const Reason re = classify_e(x, 6, e);
    ++e_counts[re];
    // The width-taking layouts with digit counts beyond those of format_g.
    const int de = i % 21, df = i % 26;
    const std::string el = quarbel_solvers::qbxlog::e(0, de, x);
    const Reason rel = classify_e(x, de, el);
    ++e_layout_counts[rel];
    const std::string fl = quarbel_solvers::qbxlog::f(0, df, x);
    const Reason rf = classify_f(x, df, fl);
    ++f_counts[rf];
    if ((rg == Unexplained || re == Unexplained || rel == Unexplained || rf == Unexplained) &&
        reported++ < 20) {
      ADD_FAILURE() << "x = " << printf_text("%.*e", 20, x) << " p = " << p << ": format_g "
                    << g << " printf " << printf_text("%.*g", p, x) << "; format_e " << e
                    << " printf " << printf_text("%.*e", 6, x) << "; e(0, " << de << ") " << el
                    << " printf " << printf_text("%.*e", de, x) << "; f(0, " << df << ") " << fl
                    << " printf " << printf_text("%.*f", df, x);
    }
  }
  std::printf("format_g against printf %%.*g, shard %d (%d values):\n", shard, per_shard);
  std::printf("  P %8s %8s %8s %8s %8s %11s\n", REASON_NAMES[0], REASON_NAMES[1],
              REASON_NAMES[2], REASON_NAMES[3], REASON_NAMES[4], REASON_NAMES[5]);
  for (int p = 1; p <= 17; ++p) {
    const auto& c = g_counts[static_cast<size_t>(p)];
    std::printf(" %2d %8ld %8ld %8ld %8ld %8ld %11ld\n", p, c[0], c[1], c[2], c[3], c[4], c[5]);
    EXPECT_EQ(c[Unexplained], 0) << "precision " << p;
  }
  const auto print_counts = [](const char* what, const std::array<long, REASONS>& c) {
    std::printf("%s: %ld agree, %ld spelling, %ld mantissa, %ld pow10, %ld unexplained\n", what,
                c[Agree], c[Spelling], c[Mantissa], c[PowerOfTen], c[Unexplained]);
  };
  print_counts("format_e against printf %e", e_counts);
  print_counts("qbxlog::e, 0 to 20 digits, against printf %.*e", e_layout_counts);
  print_counts("qbxlog::f, 0 to 25 digits, against printf %.*f", f_counts);
  EXPECT_EQ(e_counts[Unexplained], 0);
  EXPECT_EQ(e_layout_counts[Unexplained], 0);
  EXPECT_EQ(f_counts[Unexplained], 0);
  EXPECT_EQ(f_counts[Mantissa] + f_counts[Form] + f_counts[PowerOfTen], 0);
}

INSTANTIATE_TEST_SUITE_P(Shards, FormatAgainstPrintf, ::testing::Range(0, shards));

// The differences the rules predict, one of each, pinned against printf.
TEST(FormatAgainstPrintf, KnownDifferences) {
  EXPECT_EQ(printf_text("%.*g", 6, 999999.7), "1e+06");
  EXPECT_EQ(format_g(999999.7, 6), "1000000");
  EXPECT_EQ(printf_text("%.*g", 6, 0.000099999997), "0.0001");
  EXPECT_EQ(format_g(0.000099999997, 6), "1e-04");
  EXPECT_EQ(printf_text("%.*e", 6, -0.0), "-0.000000e+00");
  EXPECT_EQ(format_e(-0.0), "0.000000e+00");
  EXPECT_EQ(format_g(-std::nan(""), 6), "NaN");
  EXPECT_EQ(format_e(std::nan("")), "NaN");
}

}  // namespace
