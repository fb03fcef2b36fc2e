// Writes the seed files of the init-file fuzz target into the directory given as argument:
// small valid files that together use every section.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <quarbel_testkit/init_writer.hpp>
#include <string>

namespace w = quarbel_testkit::init_writer;

namespace {

w::Contents full_model() {
  w::Contents contents;
  contents.enumerations = {{"E", {"one", "two"}}};
  w::Variable x = w::variable("x", w::R_STA);
  x.start = {{1.0}};
  x.nominal = {{2.0}};
  x.description = "state";
  x.unit = "m";
  x.file_name = "M.mo";
  x.start_line = 2;
  w::Variable dx = w::variable("der(x)", w::R_DER);
  w::Variable n = w::variable("n", w::I_PAR);
  n.start = {{std::int32_t{3}}};
  n.input_index = 0;
  w::Variable e = w::variable("e", w::I_ALG);
  e.base_type = w::ENUMERATION;
  e.declared_type = "E";
  e.start = {{std::int32_t{1}}};
  w::Variable arr = w::variable("arr", w::R_ALG);
  arr.dimensions = {{{2, -1}, {-1, 1002}}};
  arr.start = {{1.0, 2.0}};
  arr.min = {{0.0}};
  w::Variable b = w::variable("b", w::B_PAR);
  b.start = {{true}};
  w::Variable s = w::variable("s", w::S_ALG);
  s.start = {{std::string("txt")}};
  w::Variable xa = w::variable("xa", w::R_ALI);
  xa.alias = 2;
  xa.alias_target = 0;
  w::Variable ta = w::variable("ta", w::R_ALI);
  ta.alias = 1;
  ta.alias_target = -1;
  contents.variables = {x, dx, arr, xa, ta, n, e, b, s};
  // Classes must be non-decreasing: order by class.
  std::stable_sort(contents.variables.begin(), contents.variables.end(),
                   [](const w::Variable& l, const w::Variable& r) { return l.class_ < r.class_; });
  contents.jacobians = {
      {"J", {0, 1, 2}, {0, 1}, {1, 1}, 1, w::NonlinearPattern{{0, 1}, {0, 1}, {5}, {6}}}};
  contents.nonlinear_systems = {{1, 0, "N", 1, 4, 0, 0, {9}, {1, 0, 0}}};
  contents.linear_systems = {{2, {1, 2, 3, 4, 5, 6}, {{0, 0, 0, 1, 1}}}};
  contents.zero_crossings = {{"z", {3, 4}}};
  contents.names = {"name"};
  contents.equations = {{0, 0x0102, {w::var_ref(0), w::text_ref("t")}, {w::var_ref(2)}},
                        {3, 1, {}, {w::var_ref(1)}}};
  contents.equation_strings = {"es"};
  return contents;
}

bool save(const std::filesystem::path& dir, const char* name, const w::Bytes& bytes) {
  auto st = w::write_file((dir / name).string(), bytes);
  if (!st) std::fprintf(stderr, "%s\n", st.error().message.c_str());
  return bool(st);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed-directory>\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  w::Contents full = full_model();
  w::Contents wide = full;
  wide.widths = {4, 20, 4};
  w::Contents no_texts = full;
  no_texts.write_texts = false;
  bool ok = save(dir, "full_init.bin", w::write(full)) &&
            save(dir, "wide_init.bin", w::write(wide)) &&
            save(dir, "no_texts_init.bin", w::write(no_texts)) &&
            save(dir, "empty_init.bin", w::write(w::Contents{}));
  return ok ? 0 : 1;
}
