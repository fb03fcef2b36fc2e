// Texts of the file with invalid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
// The expected texts are what Python's bytes.decode("utf-8", "replace") gives, which follows the
// same Unicode practice.

#include <gtest/gtest.h>

#include <quarbel_init_file/init_file.hpp>
#include <quarbel_testkit/init_writer.hpp>

namespace qif = quarbel_init_file;
namespace w = quarbel_testkit::init_writer;

namespace {

struct Utf8Case {
  const char* bytes;
  const char* text;
};

const Utf8Case CASES[] = {
    {"\x70\x6C\x61\x69\x6E", "\x70\x6C\x61\x69\x6E"},
    {"\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7A",
     "\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7A"},
    {"\x80", "\xEF\xBF\xBD"},
    {"\xBF\x80\x78", "\xEF\xBF\xBD\xEF\xBF\xBD\x78"},
    {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xE0\xA0", "\xEF\xBF\xBD"},
    {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"\xE2\x82", "\xEF\xBF\xBD"},
    {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    {"\xF0\x9F\x98\x78", "\xEF\xBF\xBD\x78"},
    {"\xFF", "\xEF\xBF\xBD"},
    {"\xFE\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC3", "\xEF\xBF\xBD"},
    {"\x78\xC3", "\x78\xEF\xBF\xBD"},
    {"\xE2\x28\xA1", "\xEF\xBF\xBD\x28\xEF\xBF\xBD"},
    {"\xF1\x80\x80\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

// Every text passes through the same conversion: names (section 7), pooled texts and String
// values (section 1).
TEST(InitFileUtf8, InvalidSequencesAreReplacedInNamesTextsAndValues) {
  w::Contents contents;
  for (const Utf8Case& c : CASES) {
    w::Variable v = w::variable(c.bytes, w::S_PAR);
    v.description = c.bytes;
    v.start = {{std::string(c.bytes)}};
    contents.variables.push_back(v);
  }
  auto f = qif::InitFile::parse(w::write(contents));
  ASSERT_TRUE(f) << f.error().message;
  for (std::size_t i = 0; i < std::size(CASES); ++i) {
    SCOPED_TRACE(i);
    const qif::Variable& v = f->variables[i];
    EXPECT_EQ(v.name, CASES[i].text);
    EXPECT_EQ(v.description, CASES[i].text);
    EXPECT_EQ(v.start, (std::vector<qif::Value>{std::string(CASES[i].text)}));
  }
}

}  // namespace
