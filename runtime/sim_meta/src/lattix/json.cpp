/*
 * Parses JSON text into Json values, looks up and edits object members, and writes values back as
 * indented text. JsonParser is a recursive descent parser whose methods share one position: each
 * starts at its value and leaves the position just behind it on success. Objects are kept sorted
 * by key without duplicates, which the parser establishes, set and clone_json preserve, and find
 * relies on for its binary search. The writer gives finite floats a point or an exponent, so they
 * are read back as floats and not as integers.
 */
#include "quarbel_sim_meta/lattix/json.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace quarbel_sim_meta::lattix {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_ws(std::string_view t, std::size_t& pos) {
  while (pos < t.size() && is_ws(t[pos])) ++pos;
}

// Compares characters directly, so neither the locale nor a negative char value can affect the
// result, unlike with the C library's isdigit.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into groups of six bits behind a lead byte that tells the length. U+00E9
// gives 0xC3 0xA9: the upper bits 3 go into the lead byte and the lower six, 0x29, into the next.
// Surrogates are not checked, so the caller has to replace them first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // These bounds apply to the second byte alone, which is where overlong forms, surrogates and
    // values above the maximum show; later bytes take the full range 0x80 to 0xBF.
    unsigned lo = 0x80, hi = 0xBF;
    // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII
    // characters.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // After 0xE0 a second byte below 0xA0 would encode something that fits in two bytes; after
      // 0xED one above 0x9F would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
      // exceed U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a sequence cut off at the end of the text is
    // rejected without reading past it.
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// The byte as the character of that code (Latin-1 for 128 and above).
std::string char_text(unsigned char c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// sign? (digits ('.' digits*)? | '.' digits) (('e'|'E') sign? digits)?
bool decimal_form(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

// Created once and kept for the life of the program. It makes strtod_l expect a point as the
// decimal separator whatever locale the process has set.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

// The nearest double of a token of decimal form; beyond the double range an infinity.
double to_double(std::string_view t) {
  double d = 0.0;
  const char* first = t.data();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const auto [ptr, ec] = std::from_chars(first, t.data() + t.size(), d);
  if (ec == std::errc() && ptr == t.data() + t.size()) return d;
  const std::string copy(t);  // out of range: strtod gives the infinity or the underflow
  // from_chars leaves d untouched when the value is out of range, so its result cannot be used
  // here: "1e400" becomes infinity and "1e-400" zero. The copy supplies the terminating null that
  // strtod_l needs and a string_view lacks.
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

}  // namespace

// Keeps a view of the text, which must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(std::string_view t) : t_(t) {}

  // Chooses the parser from the first character after white space. Spaces behind the value are
  // left for the caller, and after an error the position has no defined meaning.
  quarbel::Result<Json> value(std::size_t& pos, std::size_t depth) {
    skip_ws(t_, pos);
    if (pos >= t_.size()) return quarbel::fail("unexpected end of input");
    const char c = t_[pos];
    if (c == '"') return string(pos);
    if (c == '-' || is_digit(c)) return number(pos);
    if (c == '[' || c == '{') {
      // depth counts the containers already open, so MAX_DEPTH nested ones are accepted and the
      // next is refused. This bounds the recursion and with it the stack that hostile or broken
      // input can use.
      if (depth >= Json::MAX_DEPTH) {
        return quarbel::fail(
            fmt::format("nesting deeper than {} levels at offset {}", Json::MAX_DEPTH, pos));
      }
      return c == '[' ? array(pos, depth + 1) : object(pos, depth + 1);
    }
    const std::string_view rest = t_.substr(pos);
    // Only the prefix is compared: "truex" yields true here, and the leftover "x" makes the caller
    // fail, since it expects a separator, a closing bracket or the end.
    if (rest.starts_with("true")) return pos += 4, Json(true);
    if (rest.starts_with("false")) return pos += 5, Json(false);
    if (rest.starts_with("null")) return pos += 4, Json();
    // char_text turns a byte of 128 or above into valid UTF-8, so the message stays printable even
    // when the input is not.
    return quarbel::fail(fmt::format("unexpected character '{}' at offset {}",
                                     char_text(static_cast<unsigned char>(c)), pos));
  }

 private:
  // Starts at the opening quote and alternates between copying plain runs and decoding one escape.
  quarbel::Result<Json> string(std::size_t& pos) {
    ++pos;
    std::string buf;
    while (true) {
      const std::size_t run = pos;
      while (pos < t_.size() && t_[pos] != '"' && t_[pos] != '\\') ++pos;
      if (pos > run) {
        const std::string_view bytes = t_.substr(run, pos - run);
        // A run ends at a quote or backslash, and neither byte occurs inside a multibyte sequence,
        // so well-formed characters are never split between runs.
        if (!valid_utf8(bytes)) return quarbel::fail("invalid utf-8 in string");
        buf += bytes;
      }
      if (pos >= t_.size()) return quarbel::fail("unterminated string");
      if (t_[pos] == '"') {
        ++pos;
        return Json::string(std::move(buf));
      }
      ++pos;  // the backslash
      if (pos >= t_.size()) return quarbel::fail("unterminated string");
      const char e = t_[pos++];
      switch (e) {
        case '"':
          buf += '"';
          break;
        case '\\':
          buf += '\\';
          break;
        case '/':
          buf += '/';
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        case 'u': {
          // Four characters must remain before any is read. The subtraction cannot wrap, as the
          // position is at most the text size here.
          if (t_.size() - pos < 4) return quarbel::fail("bad \\u escape");
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            const int h = hex_value(t_[pos + k]);
            if (h < 0) return quarbel::fail("bad \\u escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
          }
          pos += 4;
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(buf, cp);
          break;
        }
        default:
          return quarbel::fail(fmt::format("bad escape at offset {}", pos));
      }
    }
  }

  // Takes every character that can occur in a number first and judges the token afterwards, so
  // "1-2" is reported as one bad number and not as 1 followed by leftovers.
  quarbel::Result<Json> number(std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < t_.size()) {
      const char c = t_[pos];
      if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') break;
      ++pos;
    }
    const std::string_view tok = t_.substr(start, pos - start);
    const std::size_t digits_from = tok[0] == '-' ? 1 : 0;
    // Tokens of digits with an optional minus become integers. One that does not fit in 64 bits,
    // such as 9223372036854775808, falls through and becomes a float.
    if (tok.size() > digits_from && std::all_of(tok.begin() + digits_from, tok.end(), is_digit)) {
      std::int64_t i = 0;
      const auto [ptr, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), i);
      if (ec == std::errc() && ptr == tok.data() + tok.size()) return Json::integer(i);
    }
    if (!decimal_form(tok)) return quarbel::fail(fmt::format("bad number '{}'", tok));
    return Json::number(to_double(tok));
  }

  quarbel::Result<Json> array(std::size_t& pos, std::size_t depth) {
    ++pos;
    Json::Array items;
    skip_ws(t_, pos);
    // The empty array is handled apart because the loop below demands a value; for the same reason
    // "[1,]" is an error.
    if (pos < t_.size() && t_[pos] == ']') return ++pos, Json::array();
    while (true) {
      auto item = value(pos, depth);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_ws(t_, pos);
      if (pos < t_.size() && t_[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < t_.size() && t_[pos] == ']') {
        ++pos;
        return Json::array(std::move(items));
      }
      return quarbel::fail(fmt::format("',' or ']' expected at offset {}", pos));
    }
  }

  quarbel::Result<Json> object(std::size_t& pos, std::size_t depth) {
    ++pos;
    Json::Object entries;
    skip_ws(t_, pos);
    if (pos < t_.size() && t_[pos] == '}') return ++pos, Json::object();
    while (true) {
      // The key is parsed as an ordinary value and its kind checked afterwards, so strings in both
      // places follow the same escape and UTF-8 rules.
      auto key = value(pos, depth);
      if (!key) return key;
      if (!key->is(Json::Kind::String)) {
        return quarbel::fail(fmt::format("object key expected at offset {}", pos));
      }
      skip_ws(t_, pos);
      if (pos >= t_.size() || t_[pos] != ':') {
        return quarbel::fail(fmt::format("':' expected at offset {}", pos));
      }
      ++pos;
      auto item = value(pos, depth);
      if (!item) return item;
      // Index 4 is the string alternative of the variant and index 6, used below, the object;
      // changing the order of the alternatives requires changing these numbers.
      entries.push_back({std::move(std::get<4>(key->v_)), std::move(*item)});
      skip_ws(t_, pos);
      if (pos < t_.size() && t_[pos] == ',') {
        ++pos;
        continue;
      }
      if (pos < t_.size() && t_[pos] == '}') {
        ++pos;
        break;
      }
      return quarbel::fail(fmt::format("',' or '}}' expected at offset {}", pos));
    }
    // Sorted by key; of repeated keys the last one stays, as with repeated `set`.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    Json::Object unique;
    unique.reserve(entries.size());
    for (auto& e : entries) {
      // The sort has put equal keys side by side, and being stable it keeps them in input order.
      // Overwriting the value therefore leaves the last one: {"b":1,"a":2,"b":3} ends as a = 2, b
      // = 3.
      if (!unique.empty() && unique.back().key == e.key) {
        unique.back().value = std::move(e.value);
      } else {
        unique.push_back(std::move(e));
      }
    }
    Json obj = Json::object();
    std::get<6>(obj.v_) = std::move(unique);
    return obj;
  }

  std::string_view t_;
};

// Reads one value and stops behind it, without objecting to text that follows.
quarbel::Result<Json> parse_value(std::string_view text, std::size_t& pos) {
  return JsonParser(text).value(pos, 0);
}

quarbel::Result<Json> Json::parse(std::string_view text) {
  std::size_t pos = 0;
  auto v = parse_value(text, pos);
  if (!v) return v;
  // White space may follow the value, anything else is an error: "1 2" fails at offset 2.
  skip_ws(text, pos);
  if (pos < text.size()) {
    return quarbel::fail(fmt::format("trailing characters at offset {}", pos));
  }
  return v;
}

// Gives a null pointer both for a missing key and for a value that is not an object. The pointer
// refers into the entries, so a later set that inserts a member can invalidate it.
const Json* Json::find(std::string_view key) const {
  if (!is(Kind::Object)) return nullptr;
  const Object& o = as_object();
  const auto it = std::lower_bound(
      o.begin(), o.end(), key, [](const JsonMember& m, std::string_view k) { return m.key < k; });
  return it != o.end() && it->key == key ? &it->value : nullptr;
}

// Does nothing on a value that is not an object. A new key is inserted at its lower bound, which
// keeps the order that find depends on.
void Json::set(std::string_view key, Json value) {
  if (!is(Kind::Object)) return;
  Object& o = std::get<6>(v_);
  const auto it = std::lower_bound(
      o.begin(), o.end(), key, [](const JsonMember& m, std::string_view k) { return m.key < k; });
  if (it != o.end() && it->key == key) {
    it->value = std::move(value);
  } else {
    o.insert(it, JsonMember{std::string(key), std::move(value)});
  }
}

// Copies containers element by element, all the way down. Members are appended directly, without
// set, because the source is already sorted and free of duplicates.
Json Json::clone_json() const {
  switch (kind()) {
    case Kind::Array: {
      Array a;
      a.reserve(as_array().size());
      for (const Json& e : as_array()) a.push_back(e.clone_json());
      return Json::array(std::move(a));
    }
    case Kind::Object: {
      Json o = Json::object();
      Object& dst = std::get<6>(o.v_);
      dst.reserve(as_object().size());
      for (const JsonMember& m : as_object()) dst.push_back({m.key, m.value.clone_json()});
      return o;
    }
    default:
      return Json(v_);
  }
}

bool operator==(const Json& a, const Json& b) {
  // Variants compare by alternative first, so the integer 1 and the float 1.0 differ, and a float
  // that is not a number is unequal even to itself.
  return a.v_ == b.v_;
}

// Expects a finite value, which write ensures; the text for an infinity or NaN has no exponent to
// split at.
std::string float_text(double x) {
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits and decimal exponent from the scientific form d.ddde±x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (is_digit(c)) digits += c;
  }
  int exp10 = 0;
  // from_chars rejects a plus sign but accepts a minus, so the start skips "e+" in one case and
  // just "e" in the other.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  std::string out = negative ? "-" : "";
  const double mag = std::fabs(x);
  // Magnitudes from 1e-4 up to but not including 1e16 are written in positional form, the rest
  // with an exponent.
  if (mag >= 1e-4 && mag < 1e16) {
    const int n = static_cast<int>(digits.size());
    if (exp10 < 0) {
      out += "0.";
      // 0.00123 has digits 123 and exponent -3, so two zeros go between the point and the digits.
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out += digits;
    } else if (exp10 + 1 >= n) {
      // 1500 has digits 15 and exponent 3: two zeros fill up the integer part, and ".0" marks it
      // as a float.
      out += digits;
      out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
      out += ".0";
    } else {
      // 1234.5 has digits 12345 and exponent 3, so the point goes after the fourth digit.
      out += digits.substr(0, static_cast<std::size_t>(exp10 + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp10 + 1));
    }
    return out;
  }
  // Exponent form drops the plus sign and leading zeros, giving 1e16 and 1.5e-7.
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += std::to_string(exp10);
  return out;
}

namespace {
void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    // Without the unsigned cast, bytes of multibyte characters could be negative and pass for
    // control characters; as it is, they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
}
}  // namespace

// depth is the nesting level of the line the value starts on. The caller has already indented that
// line, so a value indents just its inner lines and its closing bracket, by two spaces per level.
void Json::write(std::string& out, unsigned depth) const {
  switch (kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += as_bool() ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(as_int());
      return;
    case Kind::Float:
      // JSON has no notation for infinities or NaN, so they are written as null and are read back
      // as null, not as floats.
      out += std::isfinite(as_float()) ? float_text(as_float()) : "null";
      return;
    case Kind::String:
      write_string(out, as_string());
      return;
    case Kind::Array: {
      const Array& a = as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < a.size(); ++i) {
        out.append(2 * (depth + 1), ' ');
        a[i].write(out, depth + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out.append(2 * depth, ' ');
      out += ']';
      return;
    }
    case Kind::Object: {
      const Object& o = as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < o.size(); ++i) {
        out.append(2 * (depth + 1), ' ');
        write_string(out, o[i].key);
        out += ": ";
        o[i].value.write(out, depth + 1);
        out += i + 1 < o.size() ? ",\n" : "\n";
      }
      out.append(2 * depth, ' ');
      out += '}';
      return;
    }
  }
}

// The text ends without a newline.
std::string Json::dump() const {
  std::string out;
  write(out, 0);
  return out;
}

}  // namespace quarbel_sim_meta::lattix
