#include <charconv>
#include <cmath>
#include <quarbel_init_file/init_file.hpp>
#include <string_view>
#include <system_error>

namespace quarbel_init_file {

namespace {

// Below this magnitude and from the upper one on, non-zero reals are written with an exponent.
constexpr double SMALLEST_FIXED = 1e-4;
constexpr double LARGEST_FIXED_BOUND = 1e16;

void append_real(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // The shortest digits that read back as x, as d[.ddd]e<exponent>.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, std::size_t(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  if (negative) out.push_back('-');
  double magnitude = std::fabs(x);
  if (magnitude != 0.0 && (magnitude < SMALLEST_FIXED || magnitude >= LARGEST_FIXED_BOUND)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
    return;
  }
  if (magnitude == 0.0) {
    out += "0.0";
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(std::size_t(-exponent - 1), '0');
    out += digits;
    return;
  }
  std::size_t integer_digits = std::size_t(exponent) + 1;
  if (digits.size() <= integer_digits) {
    out += digits;
    out.append(integer_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, integer_digits);
    out.push_back('.');
    out.append(digits, integer_digits);
  }
}

}  // namespace

std::string values_plain_text(std::span<const Value> values, bool array) {
  std::string out;
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (j > 0) out.push_back(' ');
    const Value& v = values[j];
    if (const double* real = std::get_if<double>(&v)) {
      append_real(out, *real);
    } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*integer);
    } else if (const bool* boolean = std::get_if<bool>(&v)) {
      out += *boolean ? "true" : "false";
    } else if (array) {
      out.push_back('"');
      out += std::get<std::string>(v);
      out.push_back('"');
    } else {
      out += std::get<std::string>(v);
    }
  }
  return out;
}

}  // namespace quarbel_init_file
