// Checking FMU state blobs against an instance's shape (split_fmu_state) and reading their
// string and operator-state part (fmi_host::read_opaque), on blobs built by hand for model
// records of known counts.
#include "quarbel_simulation_runtime/fmu_state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quarbel_sim_meta/sync.hpp"

namespace {

namespace fmi = quarbel_simulation_runtime::fmi;
namespace host = quarbel_simulation_runtime::fmi_host;
using Bytes = std::vector<std::byte>;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t D = 32;

// Model records with the counts read_opaque reads.
struct Model {
  MODEL_DATA model{};
  SIM_DATA data{};
  Model(std::int64_t strings, std::int64_t delays, std::int64_t spatials) {
    model.stringScalarCount = strings;
    model.numberOfDelayExpressions = delays;
    model.numberOfSpatialDistributions = spatials;
    data.model = &model;
  }
};

void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::byte>(v >> (8 * i)));
}
void put_f64(Bytes& b, double v) { put_u64(b, std::bit_cast<std::uint64_t>(v)); }

// The parts of a blob, each editable before `bytes` puts them together.
struct Blob {
  Bytes region = Bytes(D, std::byte{0x5a});
  std::vector<std::string> strings;  // 3 * n
  std::vector<double> operators = {0.0, 0.0};
  std::vector<double> schedule = {0.0, 0.0};  // no samples, no timers

  Bytes opaque() const {
    Bytes b;
    for (const std::string& s : strings) {
      put_u64(b, s.size());
      for (char c : s) b.push_back(static_cast<std::byte>(c));
    }
    for (double w : operators) put_f64(b, w);
    return b;
  }
  Bytes bytes() const {
    Bytes b = region;
    const Bytes part2 = opaque();
    b.insert(b.end(), part2.begin(), part2.end());
    for (double w : schedule) put_f64(b, w);
    put_u64(b, part2.size());
    put_u64(b, 8 * schedule.size());
    put_u64(b, region.size());
    return b;
  }
};

// The driver's test of the words without a clock set.
const fmi::ScheduleFit NO_CLOCKS = [](std::span<const double> w) {
  return quarbel_sim_meta::driver::schedule_words_fit(nullptr, w);
};

std::optional<fmi::Split> split(const Bytes& b, const Model& m) {
  return fmi::split_fmu_state(b, D, &m.data, NO_CLOCKS);
}

TEST(SplitFmuState, AcceptsAWellFormedBlob) {
  const Model m(0, 0, 0);
  Blob blob;
  blob.schedule = {2.0, 0.5, 0.7, 3.0, 0.0, -1.0, 0.9};
  const Bytes b = blob.bytes();
  const auto s = split(b, m);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data_size, D);
  EXPECT_EQ(s->opaque_offset, D);
  EXPECT_EQ(s->opaque_size, 16u);
  EXPECT_EQ(s->schedule, blob.schedule);
  EXPECT_EQ(s->blob.size(), b.size());
}

// Blobs that must be refused, each a well-formed one with one thing wrong.
struct Refused {
  const char* name;
  Bytes bytes;
};
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }

std::vector<Refused> refused_cases() {
  std::vector<Refused> out;
  const Blob good;
  Bytes b = good.bytes();
  out.push_back({"one_byte_more", b});
  out.back().bytes.push_back(std::byte{0});
  out.push_back({"one_byte_less", Bytes(b.begin() + 1, b.end())});
  out.push_back({"shorter_than_the_trailer", Bytes(23, std::byte{0})});
  out.push_back({"empty", {}});
  {
    Blob other = good;
    other.region.resize(D + 8);
    out.push_back({"another_data_region_size", other.bytes()});
  }
  {
    // W = 0: no schedule words at all, so no count can be read.
    Blob none = good;
    none.schedule.clear();
    out.push_back({"no_schedule_words", none.bytes()});
    none.schedule = {0.0};
    out.push_back({"one_schedule_word", none.bytes()});
  }
  {
    Bytes odd = good.bytes();
    // W = 12: not a whole number of words (the blob's length still adds up).
    odd.insert(odd.end() - 24, std::byte{0});
    odd.insert(odd.end() - 24, std::byte{0});
    odd.insert(odd.end() - 24, std::byte{0});
    odd.insert(odd.end() - 24, std::byte{0});
    odd[odd.size() - 16] = std::byte{20};
    out.push_back({"schedule_not_whole_words", odd});
  }
  {
    // S so large that D + S wraps around.
    Bytes wrap = good.bytes();
    for (int i = 0; i < 8; ++i) wrap[wrap.size() - 24 + i] = std::byte{0xff};
    out.push_back({"part_two_size_wraps", wrap});
  }
  const auto with_schedule = [&](const char* name, std::vector<double> words) {
    Blob s = good;
    s.schedule = std::move(words);
    out.push_back({name, s.bytes()});
  };
  with_schedule("sample_count_past_the_words", {5.0, 0.0});
  with_schedule("huge_sample_count", {1e300, 0.0});
  with_schedule("timer_words_not_triples", {0.0, 2.0, 0.0, 0.0});
  with_schedule("timer_count_does_not_match", {0.0, 3.0, 0.0, 0.0});
  with_schedule("timer_at_nan", {0.0, 3.0, 0.0, -1.0, NaN});
  const auto with_operators = [&](const char* name, std::vector<double> words) {
    Blob o = good;
    o.operators = std::move(words);
    out.push_back({name, o.bytes()});
  };
  with_operators("no_spatial_flag", {0.0});
  with_operators("a_word_after_the_operator_states", {0.0, 0.0, 0.0});
  with_operators("delay_state_the_model_does_not_have", {1.0, 0.0, 0.0});
  {
    Blob s = good;
    s.strings = {"x", "", ""};  // the model has no strings
    out.push_back({"strings_the_model_does_not_have", s.bytes()});
  }
  return out;
}

class SplitRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(SplitRefuses, TheBlob) {
  const Model m(0, 0, 0);
  EXPECT_FALSE(split(GetParam().bytes, m));
}

INSTANTIATE_TEST_SUITE_P(Blobs, SplitRefuses, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A sample count read from a NaN or negative word is 0, as the driver reads it.
TEST(SplitFmuState, ReadsCountsAsTheDriverDoes) {
  const Model m(0, 0, 0);
  for (const double k : {NaN, -3.0, 0.9}) {
    Blob blob;
    blob.schedule = {k, 0.0};
    EXPECT_TRUE(split(blob.bytes(), m)) << k;
  }
}

// The schedule words go through the driver's test, which knows the clock set.
TEST(SplitFmuState, TheDriversTestDecides) {
  const Model m(0, 0, 0);
  Blob blob;
  blob.schedule = {0.0, 3.0, 1.0, -1.0, 0.5};
  int asked = 0;
  const auto refuse = [&](std::span<const double> w) {
    ++asked;
    EXPECT_EQ(std::vector<double>(w.begin(), w.end()), blob.schedule);
    return false;
  };
  EXPECT_FALSE(fmi::split_fmu_state(blob.bytes(), D, &m.data, refuse));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(split(blob.bytes(), m));
}

TEST(ReadOpaque, ReadsTheStringsOfTheThreeSlots) {
  const Model m(2, 0, 0);
  Blob blob;
  blob.strings = {"ab", "", std::string("c\0d", 3), "e", "f", "ghi"};
  const Bytes part2 = blob.opaque();
  const auto o = host::read_opaque(&m.data, part2);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->strings.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o->strings[k].data()), o->strings[k].size()),
              blob.strings[k]);
  }
  EXPECT_FALSE(o->delay);
  EXPECT_FALSE(o->spatial);
  // The blob of this model passes the split as a whole.
  EXPECT_TRUE(split(blob.bytes(), m));
}

TEST(ReadOpaque, RefusesStringsThatDoNotFit) {
  const Model m(1, 0, 0);
  Blob blob;
  blob.strings = {"a", "b", "c"};
  Bytes part2 = blob.opaque();
  ASSERT_TRUE(host::read_opaque(&m.data, part2));
  // A length reaching past the end, and one so large that length + 8 wraps.
  for (const std::uint64_t length : {std::uint64_t{1000}, ~std::uint64_t{0}, ~std::uint64_t{0} - 7}) {
    Bytes bad = part2;
    for (int i = 0; i < 8; ++i) bad[i] = static_cast<std::byte>(length >> (8 * i));
    EXPECT_FALSE(host::read_opaque(&m.data, bad)) << length;
  }
  // Two strings where the model has three.
  blob.strings = {"a", "b"};
  EXPECT_FALSE(host::read_opaque(&m.data, blob.opaque()));
  // A string count so large that the bytes cannot hold it.
  const Model huge(std::numeric_limits<std::int64_t>::max(), 0, 0);
  EXPECT_FALSE(host::read_opaque(&huge.data, part2));
}

TEST(ReadOpaque, RestoresTheOperatorStatesTheModelHas) {
  const Model m(0, 1, 1);
  std::vector<double> words = {1.0};
  quarbel_solvers::delay::DelayState(1, 0.25).to_words(words);
  words.push_back(NaN);  // any flag but 0.0 announces a state
  quarbel_solvers::spatial::SpatialState(1).to_words(words);
  Blob blob;
  blob.operators = words;
  const auto o = host::read_opaque(&m.data, blob.opaque());
  ASSERT_TRUE(o);
  ASSERT_TRUE(o->delay && o->spatial);
  EXPECT_EQ(o->delay->buffers().size(), 1u);
  EXPECT_EQ(o->delay->start_time(), 0.25);
  EXPECT_EQ(o->spatial->operators().size(), 1u);
  // Without them the model's blob is refused; with two delay expressions in the state, too.
  blob.operators = {0.0, 0.0};
  EXPECT_TRUE(host::read_opaque(&m.data, blob.opaque()));
  const Model two(0, 2, 1);
  blob.operators = words;
  EXPECT_FALSE(host::read_opaque(&two.data, blob.opaque()));
  // A state cut short.
  blob.operators.pop_back();
  EXPECT_FALSE(host::read_opaque(&m.data, blob.opaque()));
}

}  // namespace
