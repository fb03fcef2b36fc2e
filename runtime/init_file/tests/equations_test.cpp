// The equation table: sparse by equation index, references resolved to names and texts.

#include <gtest/gtest.h>

#include <quarbel_init_file/init_file.hpp>
#include <quarbel_testkit/init_writer.hpp>

namespace qif = quarbel_init_file;
namespace w = quarbel_testkit::init_writer;

namespace {

using Names = std::vector<std::string>;

w::Contents three_variables() {
  w::Contents contents;
  for (const char* name : {"a", "b", "c"})
    contents.variables.push_back(w::variable(name, w::R_ALG));
  return contents;
}

qif::Equations parse_ok(const w::Bytes& bytes) {
  auto t = qif::InitFile::parse_equations(bytes);
  EXPECT_TRUE(t) << t.error().message;
  return t ? std::move(*t) : qif::Equations{};
}

TEST(InitFileEquations, NoEquationSectionsGiveAnEmptyTable) {
  w::RawFile raw = w::encode(three_variables());
  for (std::uint16_t id : {23, 24, 25}) raw.remove(id);
  qif::Equations t = parse_ok(raw.assemble());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(t.entries.empty());
  EXPECT_TRUE(t.strings.empty());
  EXPECT_EQ(t.at(0), qif::Equation{});
}

TEST(InitFileEquations, GapsReadAsEmptyEntriesOfKindZero) {
  w::Contents contents = three_variables();
  contents.equations = {{5, 0x00AB0102, {w::var_ref(2), w::text_ref("t")}, {w::var_ref(0)}}};
  qif::Equations t = parse_ok(w::write(contents));
  ASSERT_EQ(t.size(), 6u);
  for (std::uint64_t e = 0; e < 5; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(t.at(e), qif::Equation{});
  }
  EXPECT_EQ(t.at(5).first_list, (Names{"c", "t"}));
  EXPECT_EQ(t.at(5).second_list, (Names{"a"}));
  EXPECT_EQ(t.at(5).kind, 0x0102);
  EXPECT_EQ(t.at(6), qif::Equation{});
}

TEST(InitFileEquations, LaterRecordReplacesEarlierOneAndOrderDoesNotMatter) {
  w::Contents contents = three_variables();
  contents.equations = {{2, 1, {w::var_ref(0)}, {}},
                        {0, 2, {w::var_ref(1)}, {}},
                        {2, 3, {w::var_ref(2)}, {w::text_ref("second")}}};
  contents.equation_strings = {"s0", "", "s2"};
  qif::Equations t = parse_ok(w::write(contents));
  ASSERT_EQ(t.entries.size(), 2u);
  EXPECT_EQ(t.entries[0].first, 0u);
  EXPECT_EQ(t.entries[1].first, 2u);
  EXPECT_EQ(t.at(0).first_list, (Names{"b"}));
  EXPECT_EQ(t.at(2).first_list, (Names{"c"}));
  EXPECT_EQ(t.at(2).second_list, (Names{"second"}));
  EXPECT_EQ(t.at(2).kind, 3);
  EXPECT_EQ(t.strings, (Names{"s0", "", "s2"}));
}

// One 20-byte record naming index 2^32 - 1 must not ask for 2^32 entries.
TEST(InitFileEquations, HugeIndexCostsOneEntry) {
  w::Contents contents = three_variables();
  contents.equations = {{0xFFFFFFFFu, 4, {w::var_ref(1)}, {}}};
  qif::Equations t = parse_ok(w::write(contents));
  EXPECT_EQ(t.size(), std::uint64_t{1} << 32);
  EXPECT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.at(0xFFFFFFFFu).first_list, (Names{"b"}));
  EXPECT_EQ(t.at(12345).kind, 0);
}

// Element 9 (bit 0 set) stands for the string at pool offset 4, element 8 for variable 4's name.
TEST(InitFileEquations, ReferenceElementsDecode) {
  w::Contents contents;
  for (const char* name : {"v0", "v1", "v2", "v3", "v4"})
    contents.variables.push_back(w::variable(name, w::R_ALG));
  contents.equations = {{0, 0, {w::var_ref(0), w::var_ref(0)}, {}}};
  w::RawFile raw = w::encode(contents);
  w::Bytes& pool = raw.section(w::STRINGS);
  pool.resize(4);  // offset 4 is now the end of the pool: append "four"
  for (char c : std::string("four")) pool.push_back(std::uint8_t(c));
  pool.push_back(0);
  w::put_u32(raw.section(w::EQUATION_REFERENCES), 0, 9);
  w::put_u32(raw.section(w::EQUATION_REFERENCES), 4, 8);
  qif::Equations t = parse_ok(raw.assemble());
  EXPECT_EQ(t.at(0).first_list, (Names{"four", "v4"}));
}

// The table reader checks only the header, the section table and the equation sections.
TEST(InitFileEquations, IgnoresDamageOutsideTheEquationSections) {
  w::Contents contents = three_variables();
  contents.equations = {{1, 0, {w::var_ref(2)}, {}}};
  w::RawFile raw = w::encode(contents);
  raw.remove(w::MODEL);
  w::put_u32(raw.section(w::KINDS), 0, 0xF);  // class 15
  qif::Equations t = parse_ok(raw.assemble());
  EXPECT_EQ(t.at(1).first_list, (Names{"c"}));
}

// References that name one long string over and over are refused before they exhaust memory.
TEST(InitFileEquations, RepeatedLongTextsBoundedByTheFileSize) {
  w::Contents contents = three_variables();
  contents.equations = {{0, 0, {w::text_ref(std::string(64 << 10, 't'))}, {}}};
  w::RawFile raw = w::encode(contents);
  // The record's first list becomes 100 000 copies of its one reference.
  w::Bytes& refs = raw.section(w::EQUATION_REFERENCES);
  std::uint32_t ref = w::get_u32(refs, 0);
  for (int k = 1; k < 100000; ++k) w::push_u32(refs, ref);
  w::put_u32(raw.section(w::EQUATIONS), 12, 100000);
  w::Bytes bytes = raw.assemble();
  auto t = qif::InitFile::parse_equations(bytes);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "the texts and lists of the file exceed " +
                                   std::to_string((std::uint64_t{16} << 20) + 64 * bytes.size()) +
                                   " bytes");
}

struct Refusal {
  const char* name;
  std::function<void(w::RawFile&)> edit;
  std::string message;
};

TEST(InitFileEquations, RefusalsGiveTheirMessages) {
  w::Contents contents = three_variables();
  contents.equations = {{0, 0, {w::var_ref(0), w::text_ref("x")}, {w::var_ref(1)}}};
  contents.equation_strings = {"s"};
  const Refusal refusals[] = {
      {"magic", [](w::RawFile& f) { f.magic[0] = 'q'; }, "not an init.bin file"},
      {"version", [](w::RawFile& f) { f.version = 2; }, "unsupported version 2, expected 3"},
      {"table", [](w::RawFile& f) { f.entry_count = 5000; }, "truncated section table"},
      {"entry", [](w::RawFile& f) { f.find(24)->length = 1u << 31; }, "section 24 out of range"},
      {"first list past the references",
       [](w::RawFile& f) { w::put_u32(f.section(w::EQUATIONS), 12, 4); },
       "equation reference out of range"},
      {"huge second list", [](w::RawFile& f) { w::put_u32(f.section(w::EQUATIONS), 16, ~0u); },
       "equation reference out of range"},
      {"start far away", [](w::RawFile& f) { w::put_u32(f.section(w::EQUATIONS), 8, ~0u); },
       "equation reference out of range"},
      {"variable beyond the names",
       [](w::RawFile& f) { w::put_u32(f.section(w::EQUATION_REFERENCES), 0, 6); },
       "variable 6 out of range"},
      {"fewer names than variables is no error, but their references are",
       [](w::RawFile& f) {
         f.section(w::NAMES).resize(4);  // "a", "b"
         w::put_u32(f.section(w::EQUATION_REFERENCES), 0, 4);
       },
       "variable 4 out of range"},
      {"text reference past the pool",
       [](w::RawFile& f) { w::put_u32(f.section(w::EQUATION_REFERENCES), 4, 0xFFFFFFFFu); },
       "string offset 2147483647 out of range"},
      {"string list entry past the pool",
       [](w::RawFile& f) { w::put_u32(f.section(w::EQUATION_STRINGS), 0, 0xFFFFFF); },
       "string offset 16777215 out of range"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    w::RawFile raw = w::encode(contents);
    r.edit(raw);
    auto t = qif::InitFile::parse_equations(raw.assemble());
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, r.message);
  }
}

}  // namespace
