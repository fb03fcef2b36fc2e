// The JSON value: refusals with their offsets, Python's json module as the oracle for reading
// a corpus and for the shortest float digits (repr), the writer's layout, set and clone.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include "quarbel_sim_meta/lattix/json.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using quarbel_sim_meta::lattix::float_text;
using quarbel_sim_meta::lattix::Json;
using Kind = Json::Kind;

// Each byte becomes two lowercase digits, high half first, so the byte 0xe9 gives "e9". The loop
// variable is unsigned because a negative char would index outside the digit table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Inverse of hex: takes the digits two at a time, so "e9" gives one byte. Writing the bound as i +
// 1 < size() avoids subtracting from a zero size on empty input, and drops a lone last digit.
// std::stoi throws if a pair does not start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Python's answers, one line per input line (see lattix/json_oracle.py).
std::vector<std::string> ask_python(const std::vector<std::string>& docs) {
  testkit::TempDir dir;
  std::string in;
  // Hex keeps a document that itself contains a newline or a control byte on one line. An empty
  // document still contributes an empty line, so line numbers and document indexes stay in step.
  for (const auto& d : docs) in += hex(d) + "\n";
  const std::string input = dir.file("docs.txt", in);
  const std::string script = JSON_ORACLE;
  // popen hands the command to a shell; the quotes hold a path with spaces together as one word.
  const std::string cmd = "python3 '" + script + "' < '" + input + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<std::string> lines;
  // A pipe that cannot be opened gives no lines, which the callers' checks on the number of
  // answers then report.
  if (p == nullptr) return lines;
  std::string cur;
  // c is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(p)) != EOF;) {
    // A line counts only once its newline arrives. Output cut off in mid-line therefore leaves the
    // answer count short instead of adding a partial answer.
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(c);
    }
  }
  ::pclose(p);
  return lines;
}

// One refused document. The name becomes part of the generated test's name, so it must be unique
// in the table and made of letters, digits and underscores.
struct Refusal {
  const char* name;
  std::string text;
  std::string message;
};
// googletest finds this overload by argument-dependent lookup and prints the short name in place
// of the struct's raw bytes.
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class JsonRefuses : public ::testing::TestWithParam<Refusal> {};

// The text of an unexpectedly accepted document is printed, and ASSERT leaves the test before
// error() is asked of a result that holds a value.
TEST_P(JsonRefuses, WithTheMessageAndOffset) {
  auto r = Json::parse(GetParam().text);
  ASSERT_FALSE(r) << r->dump();
  EXPECT_EQ(r.error().message, GetParam().message);
}

// Offsets count bytes from 0: in "[1,]" the bracket is at 3. Some refusals point just past the
// character at fault: in "\x" with its quotes, the x is at 2 and the message says 3. The stray
// byte 0xe9 is shown as the two-byte UTF-8 form of that code point, which keeps the message itself
// valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonRefuses,
    ::testing::Values(
        Refusal{"empty", "", "unexpected end of input"},
        Refusal{"whitespace_only", " \t\r\n", "unexpected end of input"},
        Refusal{"array_cut_after_comma", "[1,", "unexpected end of input"},
        Refusal{"nul", "nul", "unexpected character 'n' at offset 0"},
        Refusal{"nullx", "nullx", "trailing characters at offset 4"},
        Refusal{"tru_in_array", "[tru]", "unexpected character 't' at offset 1"},
        Refusal{"latin1_byte_shown", "\xe9", "unexpected character '\xc3\xa9' at offset 0"},
        Refusal{"array_trailing_comma", "[1,]", "unexpected character ']' at offset 3"},
        Refusal{"object_trailing_comma", "{\"a\":1,}", "unexpected character '}' at offset 7"},
        Refusal{"object_number_key", "{1:2}", "object key expected at offset 2"},
        Refusal{"object_no_colon", "{\"a\" 1}", "':' expected at offset 5"},
        Refusal{"object_cut_after_key", "{\"a\"", "':' expected at offset 4"},
        Refusal{"object_no_comma", "{\"a\":1 \"b\":2}", "',' or '}' expected at offset 7"},
        Refusal{"object_unclosed", "{\"a\":1", "',' or '}' expected at offset 6"},
        Refusal{"array_no_comma", "[1 2]", "',' or ']' expected at offset 3"},
        Refusal{"array_unclosed", "[1", "',' or ']' expected at offset 2"},
        Refusal{"lone_minus", "-", "bad number '-'"},
        Refusal{"minus_between_digits", "1-2", "bad number '1-2'"},
        Refusal{"exponent_without_digits", "1e", "bad number '1e'"},
        Refusal{"two_points", "[1.2.3]", "bad number '1.2.3'"},
        Refusal{"minus_point", "-.", "bad number '-.'"},
        Refusal{"unterminated", "\"abc", "unterminated string"},
        Refusal{"unterminated_after_backslash", "\"ab\\", "unterminated string"},
        Refusal{"bad_escape_x", "\"\\x\"", "bad escape at offset 3"},
        Refusal{"bad_escape_later", "[\"ab\\q\"]", "bad escape at offset 6"},
        Refusal{"short_u_escape", "\"\\u12\"", "bad \\u escape"},
        Refusal{"non_hex_u_escape", "\"\\u12g4\"", "bad \\u escape"},
        Refusal{"invalid_utf8_lead", "\"\xff\"", "invalid utf-8 in string"},
        Refusal{"invalid_utf8_overlong", "\"\xc0\xaf\"", "invalid utf-8 in string"},
        Refusal{"invalid_utf8_surrogate", "\"\xed\xa0\x80\"", "invalid utf-8 in string"},
        Refusal{"invalid_utf8_cut", "\"\xe2\x82\"", "invalid utf-8 in string"},
        Refusal{"invalid_utf8_beyond_max", "\"\xf4\x90\x80\x80\"", "invalid utf-8 in string"},
        Refusal{"trailing_value", "1 2", "trailing characters at offset 2"},
        Refusal{"nesting_513", std::string(513, '[') + std::string(513, ']'),
                "nesting deeper than 512 levels at offset 512"},
        Refusal{"nesting_mixed_513",
                [] {
                  std::string s;
                  // Even steps add five bytes and odd steps one, so the 512 accepted openers take
                  // 256 * 6 = 1536 bytes. The 513th opener starts at exactly that offset.
                  for (int i = 0; i < 513; ++i) s += i % 2 ? "[" : "{\"k\":";
                  return s;
                }(),
                "nesting deeper than 512 levels at offset 1536"}),
    [](const auto& info) { return std::string(info.param.name); });

// Digits with an optional minus stay Int while they fit 64 signed bits; a point, an exponent or a
// larger magnitude makes the number a Float. Thus 9223372036854775808, one above the largest Int,
// is a Float, while "-0" is the Int 0 and loses its sign.
TEST(JsonRead, NumbersKeepTheirKinds) {
  struct Case {
    const char* text;
    Kind kind;
    double value;
  };
  const Case cases[] = {
      {"007", Kind::Int, 7},
      {"-0", Kind::Int, 0},
      {"1.0", Kind::Float, 1.0},
      {"1e2", Kind::Float, 100.0},
      {"9223372036854775808", Kind::Float, 9223372036854775808.0},
      {"-9223372036854775808", Kind::Int, -9223372036854775807.0 - 1},
      {"-.5", Kind::Float, -0.5},
      {"1.", Kind::Float, 1.0},
      {"1E+2", Kind::Float, 100.0},
      {"1e-400", Kind::Float, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Json::parse(c.text);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind(), c.kind);
    // Both branches become double, which is exact for the integers in this table, including -2^63.
    EXPECT_EQ(c.kind == Kind::Int ? static_cast<double>(r->as_int()) : r->as_float(), c.value);
  }
  // Repeated as an integer comparison, because several integers next to INT64_MIN round to the
  // same double and would pass the check above.
  auto big = Json::parse("-9223372036854775808");
  EXPECT_EQ(big->as_int(), INT64_MIN);
  // A number too large for a double is accepted as an infinity of its sign, just as 1e-400 above
  // is accepted as zero.
  auto inf = Json::parse("1e400");
  ASSERT_TRUE(inf && inf->is(Kind::Float));
  EXPECT_TRUE(std::isinf(inf->as_float()) && inf->as_float() > 0);
  auto ninf = Json::parse("-1e400");
  EXPECT_TRUE(std::isinf(ninf->as_float()) && ninf->as_float() < 0);
}

TEST(JsonRead, Escapes) {
  auto r = Json::parse(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC")");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->as_string(), "\"\\/\b\f\n\r\tA\xc3\xa9\xe2\x82\xac");
  // The halves of a surrogate pair are not joined into one character: each becomes U+FFFD, the
  // bytes ef bf bd, so the result holds it twice.
  auto pair = Json::parse(R"("\ud83d\ude00")");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->as_string(), "\xef\xbf\xbd\xef\xbf\xbd");
  // Control bytes written directly inside a string are accepted and kept unchanged.
  auto raw = Json::parse("\"a\x01\tb\"");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->as_string(), "a\x01\tb");
}

// Members are held sorted by key, not in reading order, and a repeated key replaces the earlier
// value: b ends as 3 and comes after a.
TEST(JsonRead, DuplicateKeysKeepTheLastInKeyOrder) {
  auto r = Json::parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(r);
  const auto& o = r->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[0].value.as_int(), 2);
  EXPECT_EQ(o[1].key, "b");
  EXPECT_EQ(o[1].value.as_int(), 3);
}

// The limit itself is allowed. The offset in the second refusal shows that reading stops at the
// 513th bracket, however many follow.
TEST(JsonRead, NestingOf512AcceptedAndAMillionBracketsRefused) {
  EXPECT_TRUE(Json::parse(std::string(512, '[') + std::string(512, ']')));
  auto deep = Json::parse(std::string(1000000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 512 levels at offset 512");
}

// Documents where the reader departs from Python's json on purpose.
enum class Differs {
  // Full agreement: both accept or both refuse, and when both accept, the written texts are equal
  // byte for byte.
  No,
  LeadingZeros,
  BareFraction,
  // An integer outside the signed 64-bit range, which the reader here turns into a Float.
  Beyond64Bits,
  RawControl,
  // Half of a surrogate pair on its own: the reader accepts it, while no OK answer is expected
  // from the oracle.
  LoneSurrogate,
  SurrogatePair,
  // The bare words NaN and Infinity, which Python's json reads and the reader here refuses.
  PythonNonFinite
};

// An entry that gives only its text claims full agreement with Python, so a deliberate departure
// has to be marked.
struct Doc {
  std::string text;
  Differs differs = Differs::No;
};

std::vector<Doc> corpus() {
  std::vector<Doc> d = {
      {"null"},
      {"true"},
      {"false"},
      {"0"},
      {"-0"},
      {"1"},
      {"-1"},
      {"42"},
      {"123456789"},
      {"9223372036854775807"},
      {"-9223372036854775808"},
      {"0.5"},
      {"-0.5"},
      {"3.25"},
      {"1e10"},
      {"1E10"},
      {"1e+10"},
      {"1e-10"},
      {"-1.5e-7"},
      {"2.5e20"},
      {"1e16"},
      {"1e15"},
      {"0.0001"},
      {"0.00001"},
      {"123.456"},
      {"-0.0"},
      {"0.1"},
      {"1.7976931348623157e308"},
      {"5e-324"},
      {"2.2250738585072014e-308"},
      {"1e400"},
      {"-1e400"},
      {"1e-400"},
      {"100000000000000000000000", Differs::Beyond64Bits},
      {"0e0"},
      {"0.0e-0"},
      {"\"\""},
      {"\"abc\""},
      {"\"\\\"\""},
      {"\"\\\\\""},
      {"\"\\/\""},
      {"\"\\b\\f\\n\\r\\t\""},
      {"\"\\u0000\""},
      {"\"\\u001f\""},
      {"\"\\u0020\""},
      {"\"\\u007f\""},
      {"\"\\u00ff\""},
      {"\"\\uffff\""},
      {"\"\\uFFFE\""},
      {"\"\\u20ac\""},
      {"\"\xe2\x82\xac\""},
      {"\"\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9t\xc3\xa9\""},
      {"\"a/b\""},
      {"\"\x7f\""},
      {"[]"},
      {"[ ]"},
      {"{}"},
      {"{ }"},
      {"[1]"},
      {"[1,2,3]"},
      {"[[]]"},
      {"[[[]]]"},
      {"[{}]"},
      {"{\"a\":[]}"},
      {"{\"a\":{}}"},
      {"{\"a\":1}"},
      {"{\"a\":1,\"b\":2}"},
      {"{\"b\":1,\"a\":2}"},
      {"{\"a\":1,\"a\":2}"},
      {"{\"\":0}"},
      {"{\"\xc3\xa9\":1,\"z\":2,\"\xe2\x82\xac\":3}"},
      {"{\"aa\":1,\"a\":2,\"ab\":3}"},
      {" \t\n\r1 \t\n\r"},
      {"[ 1 , 2 ]"},
      {"{ \"a\" : 1 , \"b\" : [ true , false , null ] }"},
      {"{\"ode-equations\":[{\"eqIndex\":3,\"tag\":\"assign\",\"defines\":[\"x\"],\"uses\":[]}]}"},
      {"[1.0,2,\"3\",null,true,{\"k\":[0.25]}]"},
      {"[-0,-0.0,0,0.0]"},
      {"{\"a\":{\"b\":{\"c\":{\"d\":[1,[2,[3]]]}}}}"},
      {"[\"\\u00e9\",\"\xc3\xa9\"]"},
      {"{\"k\\u0000\":1}"},
      {"{\"\\ud800x\":1}", Differs::LoneSurrogate},
      {"\"\\ud800\"", Differs::LoneSurrogate},
      {"\"\\udc00\"", Differs::LoneSurrogate},
      {"\"\\ud83d\\ude00\"", Differs::SurrogatePair},
      {"\"a\x01\"", Differs::RawControl},
      {"\"\t\"", Differs::RawControl},
      {"\"\n\"", Differs::RawControl},
      {"007", Differs::LeadingZeros},
      {"01", Differs::LeadingZeros},
      {"-01", Differs::LeadingZeros},
      {"00.5", Differs::LeadingZeros},
      {"[01]", Differs::LeadingZeros},
      {"-.5", Differs::BareFraction},
      {"1.", Differs::BareFraction},
      {"-1.e3", Differs::BareFraction},
      {"[1.]", Differs::BareFraction},
      {"9223372036854775808", Differs::Beyond64Bits},
      {"-9223372036854775809", Differs::Beyond64Bits},
      {"[18446744073709551616]", Differs::Beyond64Bits},
      {"NaN", Differs::PythonNonFinite},
      {"Infinity", Differs::PythonNonFinite},
      {"-Infinity", Differs::PythonNonFinite},
      {"[NaN]", Differs::PythonNonFinite},
      // Refused by both.
      {""},
      {" "},
      {"nul"},
      {"nullx"},
      {"tru"},
      {"truex"},
      {"fals"},
      {"True"},
      {"None"},
      {"[1,]"},
      {"[,1]"},
      {"[,]"},
      {"[1 2]"},
      {"["},
      {"]"},
      {"[[]"},
      {"[]]"},
      {"{"},
      {"}"},
      {"{\"a\":1,}"},
      {"{1:2}"},
      {"{\"a\" 1}"},
      {"{\"a\":}"},
      {"{\"a\"}"},
      {"{,}"},
      {"{\"a\":1 \"b\":2}"},
      {"{\"a\":1,,\"b\":2}"},
      {"{null:1}"},
      {"{[]:1}"},
      {"-"},
      {"--1"},
      {"+1"},
      {".5"},
      {"1-2"},
      {"1e"},
      {"1e+"},
      {"1.2.3"},
      {"1ee2"},
      {"0x10"},
      {"1 2"},
      {"\"abc"},
      {"\"\\"},
      {"\"\\x\""},
      {"\"\\u12\""},
      {"\"\\u12g4\""},
      {"\"\\U0041\""},
      {"'a'"},
      {"\"\xff\""},
      {"\"\xc0\xaf\""},
      {"\"\xed\xa0\x80\""},
      {"\"\xe2\x82\""},
      {"\"\xf4\x90\x80\x80\""},
      {"\xef\xbb\xbf{}"},
      {"[1]x"},
      {"{}{}"},
      {"/*c*/1"},
      {"[1]//"},
      {"\x0b"
       "1"},
      {"\x0c"
       "1"},
      {"1\x00"},
      {"[\"a\",]"},
      {"{\"a\":[1,2}"},
      {"[{\"a\":1]"},
      {"\"a\"\"b\""},
      {"[true false]"},
      {"[null,nul]"},
      {"{\"a\":tru}"},
      {"[1e5.5]"},
      {"[-]"},
      {"[1,-]"},
      {"{\"a\":-}"},
      {"[\"\\ \"]"},
      {"{\"a\":1}}"},
      {"[[1]]]"},
  };
  // Generated neighbours: every prefix of a rich document (all but the whole are refused).
  const std::string rich = "{\"a\":[1,-2.5e-3,\"x\\ny\"],\"b\":{\"c\":null,\"d\":true}}";
  // The steps of 3 run from the empty text to all 48 bytes, giving 17 documents. The whole
  // document is among them only because 48 divides by 3, so keep that in mind when changing rich.
  for (std::size_t n = 0; n <= rich.size(); n += 3) d.push_back({rich.substr(0, n)});
  return d;
}

// All documents go to one Python process, and answer i is matched to document i by position alone.
TEST(JsonRead, CorpusAgreesWithPythonsJsonExceptWhereItDiffersOnPurpose) {
  const std::vector<Doc> docs = corpus();
  std::vector<std::string> texts;
  for (const Doc& d : docs) texts.push_back(d.text);
  const std::vector<std::string> python = ask_python(texts);
  // Must hold before the loop, which indexes python with the positions of docs.
  ASSERT_EQ(python.size(), docs.size()) << "python3 did not answer every document";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    SCOPED_TRACE("document " + std::to_string(i) + ": " + hex(docs[i].text));
    auto ours = Json::parse(docs[i].text);
    // An accepting answer is "OK " followed by the hex of Python's text, hence the substr(3)
    // below.
    const bool python_ok = python[i].starts_with("OK ");
    if (docs[i].differs == Differs::No) {
      ASSERT_EQ(static_cast<bool>(ours), python_ok) << (ours ? ours->dump() : ours.error().message);
      // Compares layout, key order, escapes and float digits at once, since both sides are
      // complete written texts.
      if (python_ok) EXPECT_EQ(ours->dump(), unhex(python[i].substr(3)));
      continue;
    }
    switch (docs[i].differs) {
      // In these four groups the reader is the more lenient side: it accepts what the oracle does
      // not answer with OK.
      case Differs::LeadingZeros:
      case Differs::BareFraction:
      case Differs::RawControl:
      case Differs::LoneSurrogate:
        EXPECT_FALSE(python_ok);
        EXPECT_TRUE(ours);
        break;
      case Differs::Beyond64Bits:
        ASSERT_TRUE(ours);
        EXPECT_TRUE(python_ok);
        // The Array alternative is for the entry whose large number sits inside brackets; there
        // only the outer kind is checked.
        EXPECT_TRUE(ours->is(Kind::Float) || ours->is(Kind::Array));
        break;
      case Differs::SurrogatePair:
        EXPECT_TRUE(python_ok);
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->as_string(), "\xef\xbf\xbd\xef\xbf\xbd");
        break;
      case Differs::PythonNonFinite:
        EXPECT_TRUE(python_ok);
        EXPECT_FALSE(ours);
        break;
      // Not reached, because such documents leave through the continue above; it completes the
      // list of enumerators.
      case Differs::No:
        break;
    }
  }
}

// Plain digits are used from 0.0001 up to just below 1e16, with ".0" added to whole numbers.
// Outside that range the exponent form is used, without a plus sign, padding zeros or an added
// ".0": 9999999999999998.0 keeps its digits, while 1e16 and 1e-5 do not. The sign of minus zero is
// kept.
TEST(JsonWrite, FloatLayout) {
  const std::pair<double, const char*> cases[] = {
      {3.0, "3.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {2.5e20, "2.5e20"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.25, "0.25"},
      {123.456, "123.456"},
      {9999999999999998.0, "9999999999999998.0"},
      {-1e-5, "-1e-5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {0.1, "0.1"},
      {2.0, "2.0"},
  };
  for (auto [x, text] : cases) {
    EXPECT_EQ(Json::number(x).dump(), text);
  }
  EXPECT_EQ(Json::integer(3).dump(), "3");
  EXPECT_EQ(Json::integer(INT64_MIN).dump(), "-9223372036854775808");
}

TEST(JsonWrite, FloatDigitsAgreeWithPythonsRepr) {
  // The variable sets how many numbers are compared, so a run can be made shorter or longer than
  // the default million.
  const char* env = std::getenv("QUARBEL_LATTIX_FLOAT_COUNT");
  const std::size_t count = env != nullptr ? std::strtoull(env, nullptr, 10) : 1000000;
  // The fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 rng(99);
  std::vector<double> xs;
  std::vector<std::string> docs;
  while (xs.size() < count) {
    // Random bit patterns cover every exponent; random decimals the short-digit cases.
    double x = xs.size() % 2 ? std::bit_cast<double>(rng())
                             : static_cast<double>(rng() % 2000000) / std::pow(10.0, rng() % 12);
    // Random bits can form an infinity or a NaN, which have no JSON number form. Skipping leaves
    // xs.size() as it was, so the next round draws the same sort of number again.
    if (!std::isfinite(x)) continue;
    xs.push_back(x);
  }
  // One document holding all numbers keeps the oracle's start-up cost single.
  std::string all = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) all += ',';
    // The longest text has a sign, 1 + 17 digits, a point and a five-character exponent such as
    // e-308: 25 characters and the terminator. Its 18 significant digits are more than the 17 a
    // double needs to be read back exactly.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17e", xs[i]);  // an exponent keeps it a float for Python
    all += buf;
  }
  all += "]";
  const std::vector<std::string> python = ask_python({all});
  ASSERT_EQ(python.size(), 1u);
  ASSERT_TRUE(python[0].starts_with("OK "));
  // Built from the doubles themselves rather than by parsing the document, so that a reading error
  // cannot hide or cause a difference in the writer.
  Json ours = Json::array();
  for (double x : xs) ours.as_array().push_back(Json::number(x));
  const std::string expected = unhex(python[0].substr(3));
  const std::string got = ours.dump();
  // One comparison of the whole texts covers the passing case; the split into lines is done only
  // to locate a difference.
  if (got != expected) {
    // Name the first differing number.
    std::istringstream a(got), b(expected);
    std::string la, lb;
    for (std::size_t line = 0; std::getline(a, la) && std::getline(b, lb); ++line) {
      ASSERT_EQ(la, lb) << "number " << line;
    }
    // Reached when the shared lines all agree and one text merely goes on longer.
    FAIL() << "texts differ in length";
  }
}

// Keys are set as b, a and written as a, b. Each level indents by two spaces, and an empty object
// stays on one line as {}.
TEST(JsonWrite, SevenLineExample) {
  Json doc = Json::object();
  doc.set("b", Json::object());
  doc.set("a", Json::array({Json::integer(1), Json::integer(2)}));
  EXPECT_EQ(doc.dump(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(Json::string("\r\"").dump(), "\"\\u000d\\\"\"");
  EXPECT_EQ(Json::string("a\tb\nc\\d/\x7f\x01\x1f\xc3\xa9").dump(),
            "\"a\\tb\\nc\\\\d/\x7f\\u0001\\u001f\xc3\xa9\"");
}

// Builds a random tree, drawing everything from rng, for the write-and-read test below.
Json random_value(std::mt19937& rng, int depth) {
  // Kinds 5 and 6 are the containers. From depth 4 on only the first five kinds can be drawn,
  // which bounds the recursion.
  const int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0:
      return Json();
    case 1:
      return Json(rng() % 2 == 0);
    case 2:
      // One draw from rng has 32 bits, so it seeds a 64-bit generator whose first output fills the
      // whole integer.
      return Json::integer(static_cast<std::int64_t>(std::mt19937_64(rng())()));
    case 3: {
      double x;
      // Redrawn until finite: a NaN is not equal even to itself, and the reader accepts no word
      // for NaN or infinity.
      do x = std::bit_cast<double>(std::mt19937_64(rng())());
      while (!std::isfinite(x));
      return Json::number(x);
    }
    case 4: {
      std::string s;
      // Mixes characters that the writer must escape with the slash and 0x7f, which it must leave
      // alone. As an array of single characters it has no terminator, so sizeof is the number of
      // choices.
      const char pool[] = {'a', '"', '\\', '\n', '\r', '\t', '\x01', '/', '\x7f'};
      for (unsigned n = rng() % 6; n > 0; --n) s += pool[rng() % sizeof pool];
      // Added as a whole, since part of a three-byte sequence would be invalid UTF-8 and the
      // reader would refuse the written text.
      if (rng() % 3 == 0) s += "\xe2\x82\xac";
      return Json::string(s);
    }
    case 5: {
      Json a = Json::array();
      for (unsigned n = rng() % 4; n > 0; --n) a.as_array().push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Json o = Json::object();
      for (unsigned n = rng() % 4; n > 0; --n) {
        // Five letters with or without a two-byte suffix make only ten keys, so a key can repeat
        // within an object and set then replaces its value.
        o.set(std::string(1, static_cast<char>('a' + rng() % 5)) + (rng() % 2 ? "\xc3\xa9" : ""),
              random_value(rng, depth + 1));
      }
      return o;
    }
  }
}

TEST(JsonWrite, WriteThenReadGivesAnEqualValue) {
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) {
    const Json v = random_value(rng, 0);
    const std::string text = v.dump();
    auto back = Json::parse(text);
    ASSERT_TRUE(back) << text << "\n" << back.error().message;
    ASSERT_TRUE(*back == v) << text;
    // The second writing also covers what comparing doubles cannot tell apart, such as 0.0 and
    // -0.0, whose texts differ.
    EXPECT_EQ(back->dump(), text);
  }
}

TEST(JsonValue, SetOnANonObjectChangesNothing) {
  // One value of each kind other than object; set must leave each of them as it was, without
  // turning it into an object.
  for (Json v : {Json(), Json(true), Json::integer(1), Json::number(1.5), Json::string("s"),
                 Json::array({Json::integer(1)})}) {
    const std::string before = v.dump();
    v.set("k", Json::integer(2));
    EXPECT_EQ(v.dump(), before);
  }
  Json o = Json::object();
  o.set("b", Json::integer(1));
  o.set("a", Json::integer(2));
  // Setting an existing key replaces its value, even with one of another kind, and adds no second
  // member.
  o.set("b", Json::string("x"));
  EXPECT_EQ(o.dump(), "{\n  \"a\": 2,\n  \"b\": \"x\"\n}");
  // find returns a null pointer for an absent key, so this has to hold before the result is
  // followed.
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("b")->as_string(), "x");
  EXPECT_EQ(o.find("c"), nullptr);
}

TEST(JsonValue, CloneIsEqualAndSharesNothing) {
  auto v = Json::parse(R"({"a":[1,{"b":"text"}],"c":2.5})");
  ASSERT_TRUE(v);
  Json copy = v->clone_json();
  EXPECT_TRUE(copy == *v);
  const Json& inner = v->find("a")->as_array()[1];
  const Json& inner_copy = copy.find("a")->as_array()[1];
  // Different addresses for the nested objects, and below for the characters of their strings,
  // show that the copy goes all the way down rather than sharing inner parts.
  EXPECT_NE(&inner, &inner_copy);
  EXPECT_NE(inner.find("b")->as_string().data(), inner_copy.find("b")->as_string().data());
  copy.set("c", Json::integer(0));
  // Casting const away is allowed here because copy itself is not const; only the reference is.
  // With the line before, the copy is changed at the top and deep inside, and the original must
  // show neither change.
  const_cast<Json&>(inner_copy).set("b", Json());
  EXPECT_EQ(v->find("c")->as_float(), 2.5);
  EXPECT_EQ(inner.find("b")->as_string(), "text");
}

}  // namespace
