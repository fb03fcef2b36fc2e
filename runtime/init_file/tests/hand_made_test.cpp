// Small init files transcribed by hand, byte for byte, from the format's tables, so that the
// reader is checked against the format itself and not only against the testkit writer.

#include <gtest/gtest.h>

#include <cctype>
#include <quarbel_init_file/init_file.hpp>
#include <string>
#include <vector>

namespace qif = quarbel_init_file;

namespace {

// Bytes from hex pairs; spaces and line breaks are ignored.
std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string zeros(std::size_t n) {
  return std::string(2 * n, '0');
}

// Header, a string pool, a model record with three counts set and an experiment record.
const std::vector<std::uint8_t> MINIMAL =
    hex("51 42 58 49  03 00  03 00"              // "QBXI", version 3, 3 entries
        "01 00 00 00  2C 00 00 00  09 00 00 00"  // strings at 44, 9 bytes
        "02 00 00 00  35 00 00 00  94 00 00 00"  // model at 53, 148 bytes
        "03 00 00 00  C9 00 00 00  2C 00 00 00"  // experiment at 201, 44 bytes
        "00  4D 00  64 61 73 73 6C 00"           // "", "M" at 1, "dassl" at 3
        "01 00 00 00" +
        zeros(6 * 4) +                             // model name "M", six empty strings
        "02 00 00 00" + zeros(12 * 4) +            // numberOfEventIndicators 2 (offset 28)
        "05 00 00 00" + zeros(15 * 4) +            // numberOfEquations 5 (offset 80)
        "07 00 00 00"                              // numberOfRelatedBoundaryConditions 7
        "00 00 00 00 00 00 00 00"                  // start 0.0
        "00 00 00 00 00 00 F0 3F"                  // stop 1.0
        "00 00 00 00 00 00 E0 3F"                  // step 0.5
        "8D ED B5 A0 F7 C6 B0 3E"                  // tolerance 1e-6
        "03 00 00 00  00 00 00 00  00 00 00 00");  // solver "dassl", two empty texts

TEST(InitFileHandMade, MinimalFileReadsModelAndExperiment) {
  ASSERT_EQ(MINIMAL.size(), 245u);
  auto f = qif::InitFile::parse(MINIMAL);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->model.model_name, "M");
  EXPECT_EQ(f->model.guid, "");
  EXPECT_EQ(f->model.number_of_event_indicators, 2u);
  EXPECT_EQ(f->model.number_of_equations, 5u);
  EXPECT_EQ(f->model.number_of_related_boundary_conditions, 7u);
  EXPECT_EQ(f->model.number_of_time_events, 0u);
  EXPECT_EQ(f->experiment.start_time, 0.0);
  EXPECT_EQ(f->experiment.stop_time, 1.0);
  EXPECT_EQ(f->experiment.step_size, 0.5);
  EXPECT_EQ(f->experiment.tolerance, 1e-6);
  EXPECT_EQ(f->experiment.solver, "dassl");
  EXPECT_EQ(f->experiment.output_format, "");
  EXPECT_TRUE(f->variables.empty());
}

// Four variables with 16-bit index and position sections, an enumeration, an alias, an array and
// input indices (one naming no variable, one replaced by a later pair).
const std::vector<std::uint8_t> VARIABLES =
    hex("51 42 58 49  03 00  10 00"              // 16 entries, data from 200
        "01 00 00 00  C8 00 00 00  28 00 00 00"  // 1 strings      @200, 40
        "02 00 00 00  F0 00 00 00  94 00 00 00"  // 2 model        @240, 148
        "03 00 00 00  84 01 00 00  2C 00 00 00"  // 3 experiment   @388, 44
        "04 00 00 00  B0 01 00 00  0C 00 00 00"  // 4 enumerations @432, 12
        "05 00 00 00  BC 01 00 00  08 00 00 00"  // 5 literals     @444, 8
        "06 00 00 00  C4 01 00 00  10 00 00 00"  // 6 kinds        @452, 16
        "07 00 00 00  D4 01 00 00  0C 00 00 00"  // 7 names        @468, 12
        "08 00 00 00  E0 01 00 00  04 00 00 00"  // 8 files        @480, 4
        "09 00 02 00  E4 01 00 00  08 00 00 00"  // 9 position index, width 2 @484, 8
        "0A 00 0A 00  EC 01 00 00  14 00 00 00"  // 10 positions, width 10 @492, 20
        "0B 00 00 00  00 02 00 00  10 00 00 00"  // 11 reals       @512, 16
        "0C 00 04 00  10 02 00 00  1C 00 00 00"  // 12 integers, width 4 @528, 28
        "0D 00 02 00  2C 02 00 00  08 00 00 00"  // 13 text index, width 2 @556, 8
        "0E 00 00 00  34 02 00 00  20 00 00 00"  // 14 texts       @564, 32
        "0F 00 00 00  54 02 00 00  04 00 00 00"  // 15 aliases     @596, 4
        "10 00 00 00  58 02 00 00  18 00 00 00"  // 16 inputs      @600, 24
        // strings: "" 0, "m" 1, "position" 3, "Colors" 12, "red" 19, "green" 23, "M.mo" 29,
        // "dassl" 34
        "00  6D 00  70 6F 73 69 74 69 6F 6E 00  43 6F 6C 6F 72 73 00  72 65 64 00"
        "67 72 65 65 6E 00  4D 2E 6D 6F 00  64 61 73 73 6C 00" +
        zeros(148) +                             // model: empty strings, zero counts
        zeros(32) + "22 00 00 00" + zeros(8) +   // experiment: solver "dassl"
        "0C 00 00 00  02 00 00 00  00 00 00 00"  // enumeration "Colors", 2 literals from 0
        "13 00 00 00  17 00 00 00"               // literals "red", "green"
        "00 00 20 90"                            // x: rSta Real, fixed, start and nominal present
        "45 04 00 10"  // c: iAlg Enumeration, causality output, start present
        "04 A0 00 00"  // y: rAli Real, negatedAlias, hideResult true
        "29 09 00 11"  // flags: bPar Boolean, parameter, causality parameter, array, start
        "78 00  63 00  79 00  66 6C 61 67 73 00"              // names x, c, y, flags
        "1D 00 00 00"                                         // source file "M.mo"
        "00 00  01 00  00 00  01 00"                          // position records 0, 1, 0, 1
        "00 00 04 00 03 00 04 00 14 00"                       // record 0: file 0, 4:3 to 4:20
        "05 00 07 00 01 00 08 00 02 00"                       // record 1: file 5 (none), 7:1 to 8:2
        "00 00 00 00 00 00 F8 3F"                             // x start 1.5
        "00 00 00 00 00 00 24 40"                             // x nominal 10.0
        "02 00 00 00"                                         // c start 2
        "01 00 00 00  02 00 00 00  FF FF FF FF"               // flags: 1 dimension (2, -1)
        "02 00 00 00  07 00 00 00  00 00 00 00"               // 2 start values: 7 (true), 0 (false)
        "00 00  01 00  00 00  01 00"                          // text records 0, 1, 0, 1
        "03 00 00 00  01 00 00 00  00 00 00 00  00 00 00 00"  // "position", "m", "", ""
        "00 00 00 00  00 00 00 00  00 00 00 00  0C 00 00 00"  // "", "", "", "Colors"
        "00 00 00 00"                                         // y aliases variable 0
        "01 00 00 00  00 00 00 00"                            // c: input 0
        "09 00 00 00  03 00 00 00"                            // variable 9 does not exist
        "01 00 00 00  04 00 00 00");                          // c: input 4 replaces 0

TEST(InitFileHandMade, VariablesReadFromSixteenBitSections) {
  ASSERT_EQ(VARIABLES.size(), 624u);
  auto f = qif::InitFile::parse(VARIABLES);
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_EQ(f->variables.size(), 4u);
  ASSERT_EQ(f->enumerations.size(), 1u);
  EXPECT_EQ(f->enumerations[0].name, "Colors");
  EXPECT_EQ(f->enumerations[0].literals, (std::vector<std::string>{"red", "green"}));
  EXPECT_EQ(f->experiment.solver, "dassl");

  const qif::Variable& x = f->variables[0];
  EXPECT_EQ(x.name, "x");
  EXPECT_EQ(x.class_, 0);
  EXPECT_EQ(x.base_type, 0);
  EXPECT_EQ(x.flags, qif::FLAG_FIXED);
  EXPECT_EQ(x.start, (std::vector<qif::Value>{1.5}));
  EXPECT_TRUE(x.min.empty());
  EXPECT_TRUE(x.max.empty());
  EXPECT_EQ(x.nominal, (std::vector<qif::Value>{10.0}));
  EXPECT_EQ(x.description, "position");
  EXPECT_EQ(x.unit, "m");
  EXPECT_EQ(x.file_name, "M.mo");
  EXPECT_EQ(x.start_line, 4u);
  EXPECT_EQ(x.start_column, 3u);
  EXPECT_EQ(x.end_line, 4u);
  EXPECT_EQ(x.end_column, 20u);
  EXPECT_EQ(x.id, 1000u);
  EXPECT_EQ(x.input_index, -1);

  const qif::Variable& c = f->variables[1];
  EXPECT_EQ(c.class_, qif::CLASS_INTEGER_ALGEBRAIC);
  EXPECT_EQ(c.base_type, qif::BASE_ENUMERATION);
  EXPECT_EQ(c.causality, 2);
  EXPECT_EQ(c.start, (std::vector<qif::Value>{std::int64_t{2}}));
  EXPECT_EQ(c.declared_type, "Colors");
  EXPECT_EQ(c.description, "");
  EXPECT_EQ(c.file_name, "");
  EXPECT_EQ(c.start_line, 7u);
  EXPECT_EQ(c.end_column, 2u);
  EXPECT_EQ(c.input_index, 4);
  EXPECT_EQ(c.id, 1001u);
  EXPECT_EQ(c.class_index, 0u);

  const qif::Variable& y = f->variables[2];
  EXPECT_EQ(y.class_, qif::CLASS_REAL_ALIAS);
  EXPECT_EQ(y.alias, 2);
  EXPECT_EQ(y.hide_result, 2);
  EXPECT_EQ(y.alias_name, "x");
  EXPECT_TRUE(y.start.empty());

  const qif::Variable& flags = f->variables[3];
  EXPECT_EQ(flags.class_, qif::CLASS_BOOLEAN_PARAMETER);
  EXPECT_EQ(flags.variability, 2);
  EXPECT_EQ(flags.causality, 4);
  EXPECT_EQ(flags.flags, qif::FLAG_ARRAY);
  EXPECT_EQ(flags.dimensions, (std::vector<qif::Dimension>{{false, 2}}));
  EXPECT_EQ(flags.start, (std::vector<qif::Value>{true, false}));
  EXPECT_EQ(flags.start_line, 7u);

  EXPECT_EQ(f->model.number_of_continuous_states, 1u);
  EXPECT_EQ(f->model.number_of_integer_algebraic_variables, 1u);
  EXPECT_EQ(f->model.number_of_real_algebraic_alias_variables, 1u);
  EXPECT_EQ(f->model.number_of_boolean_parameters, 1u);
  EXPECT_EQ(f->model.number_of_real_parameters, 0u);
}

// The equation table: records out of order with a gap, variable and text references.
const std::vector<std::uint8_t> EQUATIONS =
    hex("51 42 58 49  03 00  06 00"                 // 6 entries, data from 80
        "01 00 00 00  50 00 00 00  0D 00 00 00"     // 1 strings @80, 13
        "06 00 00 00  5D 00 00 00  08 00 00 00"     // 6 kinds @93, 8 (2 variables)
        "07 00 00 00  65 00 00 00  04 00 00 00"     // 7 names @101, 4
        "17 00 00 00  69 00 00 00  28 00 00 00"     // 23 equations @105, 40
        "18 00 00 00  91 00 00 00  10 00 00 00"     // 24 references @145, 16
        "19 00 00 00  A1 00 00 00  08 00 00 00"     // 25 string list @161, 8
        "00  64 65 72 28 78 29 00  6E 6F 74 65 00"  // "", "der(x)" at 1, "note" at 8
        "00 00 00 00  00 00 00 00"                  // two kind words
        "61 00  62 00"                              // names a, b
        "03 00 00 00  04 02 01 00  00 00 00 00  02 00 00 00  01 00 00 00"  // eq 3, refs 0..1 | 2
        "01 00 00 00  05 00 00 00  03 00 00 00  00 00 00 00  01 00 00 00"  // eq 1, refs - | 3
        "02 00 00 00  03 00 00 00  00 00 00 00  11 00 00 00"               // b, "der(x)", a, "note"
        "08 00 00 00  00 00 00 00");                                       // string list "note", ""

TEST(InitFileHandMade, EquationTableResolvesReferences) {
  ASSERT_EQ(EQUATIONS.size(), 169u);
  auto t = qif::InitFile::parse_equations(EQUATIONS);
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->size(), 4u);
  EXPECT_EQ(t->at(3).first_list, (std::vector<std::string>{"b", "der(x)"}));
  EXPECT_EQ(t->at(3).second_list, (std::vector<std::string>{"a"}));
  EXPECT_EQ(t->at(3).kind, 0x0204);
  EXPECT_TRUE(t->at(1).first_list.empty());
  EXPECT_EQ(t->at(1).second_list, (std::vector<std::string>{"note"}));
  EXPECT_EQ(t->at(1).kind, 5);
  for (std::uint64_t gap : {0u, 2u}) {
    EXPECT_TRUE(t->at(gap).first_list.empty());
    EXPECT_EQ(t->at(gap).kind, 0);
  }
  EXPECT_EQ(t->strings, (std::vector<std::string>{"note", ""}));
  // The same file has no model record: the full reader refuses it.
  auto f = qif::InitFile::parse(EQUATIONS);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "the model section is missing");
}

}  // namespace
