// Saving and restoring the state of FMU instance cores over kit models: the blob's parts, values
// read back bit for bit, stepping on from a restored state against the uninterrupted run and the
// analytic solution, states moved between instances, the values a restore keeps, and blobs that
// are refused without changing anything.
#include "quarbel_simulation_runtime/fmu_state.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "fmi_core_fixture.hpp"
#include "classic_runtime_support/qbx_string.h"
#include "quarbel_fmi3_wasm/param_deps.hpp"
#include "quarbel_simulation_runtime/model_data.hpp"
#include "quarbel_testkit/paramdeps_writer.hpp"

namespace {

using namespace fmi_core_fixture;
using w3::GO_ON;
using w3::fmi_types::Error;
using w3::fmi_types::OK;
using Blob = std::vector<std::uint8_t>;
using V = std::vector<std::uint32_t>;
namespace w = quarbel_testkit::init_writer;
namespace pw = quarbel_testkit::paramdeps_writer;

// ---- Blobs.

std::uint64_t u64_at(const Blob& b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
void set_u64(Blob& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
double f64_at(const Blob& b, std::size_t at) { return std::bit_cast<double>(u64_at(b, at)); }

// The trailer of a blob.
struct Trailer {
  std::uint64_t s = 0, w = 0, d = 0;
};
Trailer trailer(const Blob& b) {
  const std::size_t end = b.size();
  return {u64_at(b, end - 24), u64_at(b, end - 16), u64_at(b, end - 8)};
}

// The blob with part 2 replaced (the trailer's S follows).
Blob with_part2(const Blob& b, const Blob& part2) {
  const Trailer t = trailer(b);
  Blob out(b.begin(), b.begin() + t.d);
  out.insert(out.end(), part2.begin(), part2.end());
  out.insert(out.end(), b.begin() + t.d + t.s, b.end());
  set_u64(out, out.size() - 24, part2.size());
  return out;
}
Blob part2_of(const Blob& b) {
  const Trailer t = trailer(b);
  return Blob(b.begin() + t.d, b.begin() + t.d + t.s);
}

// The blob with its schedule words replaced (the trailer's W follows).
Blob with_schedule(const Blob& b, const std::vector<double>& words) {
  const Trailer t = trailer(b);
  Blob out(b.begin(), b.begin() + t.d + t.s);
  for (const double w : words) {
    out.resize(out.size() + 8);
    set_u64(out, out.size() - 8, std::bit_cast<std::uint64_t>(w));
  }
  out.insert(out.end(), b.end() - 24, b.end());
  set_u64(out, out.size() - 16, 8 * words.size());
  return out;
}
std::vector<double> schedule_of(const Blob& b) {
  const Trailer t = trailer(b);
  std::vector<double> out;
  for (std::uint64_t k = 0; k < t.w / 8; ++k) out.push_back(f64_at(b, t.d + t.s + 8 * k));
  return out;
}

// ---- Instances.

Blob save(Fmu& fmu) {
  auto got = fmu([](fmi::Core& c) { return fmi::get_fmu_state(c); });
  EXPECT_EQ(got.status, GO_ON);
  return got.value;
}
std::uint8_t restore(Fmu& fmu, const Blob& blob) {
  return fmu([&](fmi::Core& c) { return fmi::set_fmu_state(c, std::as_bytes(std::span(blob))); });
}

// The value references of every Float64 variable (aliases too), and of every Int32 one.
V float64_vrs(const Fmu& fmu) {
  V out;
  for (const auto& e : fmu.s().vrs.entries) {
    if (!e.empty() && (e.kind & 1) == 0 && (e.real & 1) != 0) out.push_back(e.value_reference);
  }
  return out;
}
V int32_vrs(const Fmu& fmu) {
  V out;
  for (const auto& e : fmu.s().vrs.entries) {
    if (!e.empty() && (e.kind & 1) == 0 && (e.real & 1) == 0) out.push_back(e.value_reference);
  }
  return out;
}

// Every Float64 value as its bits (so that NaN compares too), then every Int32 value.
std::vector<std::uint64_t> values(Fmu& fmu) {
  const V reals = float64_vrs(fmu), ints = int32_vrs(fmu);
  std::vector<std::uint64_t> out;
  auto r = fmu([&](fmi::Core& c) { return c.get_float64(reals); });
  EXPECT_EQ(r.status, GO_ON);
  for (const double v : r.value) out.push_back(std::bit_cast<std::uint64_t>(v));
  auto i = fmu([&](fmi::Core& c) { return c.get_int32(ints); });
  EXPECT_EQ(i.status, GO_ON);
  for (const std::int32_t v : i.value) out.push_back(static_cast<std::uint32_t>(v));
  return out;
}

double real(Fmu& fmu, std::uint32_t vr) {
  return fmu([&](fmi::Core& c) { return c.get_float64(V{vr}); }).value.at(0);
}

// Model exchange: a state away from the start, the way a host moves an instance there (state i
// at scale * (0.25 + 0.5 i); the transport of spatialDistribution needs growing positions).
void move_me(Fmu& fmu, double t, double scale) {
  const std::uint32_t n = fmu.layout().state_count;
  std::vector<double> x(n);
  for (std::uint32_t i = 0; i < n; ++i) x[i] = scale * (0.25 + 0.5 * i);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.enter_continuous_time_mode(); }), OK);
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_time(t); }), OK);
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_continuous_states(x); }), OK);
  ASSERT_EQ(fmu([](fmi::Core& c) { return c.completed_integrator_step(); }).status, GO_ON);
  (void)values(fmu);
}

// Co-simulation: the set-up of the co-simulation path with CVODE.
void start_cs(Fmu& fmu, std::uint8_t policy = 0) {
  fmu.core->state_for_setup().meta.cs_solver = "cvode";
  fmu.core->set_event_policy(policy);
  initialize(fmu);
}

// Steps of h from t0 to t1, the values after each.
std::vector<std::vector<std::uint64_t>> run(Fmu& fmu, double t0, double h, int steps) {
  std::vector<std::vector<std::uint64_t>> out;
  for (int k = 0; k < steps; ++k) {
    auto r = fmu([&](fmi::Core& c) { return c.do_step(t0 + h * k, h); });
    EXPECT_EQ(r.status, GO_ON) << "step " << k;
    out.push_back(values(fmu));
  }
  return out;
}

// A co-simulation instance stepped by h from 0: `before` steps, the blob saved then, `after`
// steps more.
Blob saved_on_the_way(Fmu& fmu, double h, int before, int after) {
  start_cs(fmu);
  (void)run(fmu, 0.0, h, before);
  const Blob saved = save(fmu);
  (void)run(fmu, h * before, h, after);
  return saved;
}

// ---- The parts of a blob.

TEST(FmuStateBlob, PartsOfAModelWithoutStringsAndOperators) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("BouncingBall")));
  initialize(fmu);
  const Blob b = save(fmu);
  const Trailer t = trailer(b);
  EXPECT_EQ(t.d, fmu.layout().context_off);
  EXPECT_EQ(t.d, fmi::data_region_size(fmu.layout()));
  // Parts 2b and 2c: two 0.0 words.
  ASSERT_EQ(t.s, 16u);
  EXPECT_EQ(u64_at(b, t.d), 0u);
  EXPECT_EQ(u64_at(b, t.d + 8), 0u);
  EXPECT_EQ(b.size(), t.d + t.s + t.w + 24);
  // The data region is model memory byte for byte: the time and the ball's height.
  const double h = fmu.instance->reals()[0];
  EXPECT_EQ(f64_at(b, 0), 0.0);
  EXPECT_EQ(f64_at(b, fmu.layout().real_off), h);
  EXPECT_EQ(f64_at(b, fmu.layout().real_param_off), 9.81);
  // No samples, no timers.
  EXPECT_EQ(schedule_of(b), (std::vector<double>{0.0, 0.0}));
}

TEST(FmuStateBlob, FrontBytesAreLeftForTheCaller) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay")));
  initialize(fmu);
  const Blob plain = save(fmu);
  auto got = fmu([](fmi::Core& c) { return fmi::get_fmu_state(c, 4); });
  ASSERT_EQ(got.status, GO_ON);
  ASSERT_EQ(got.value.size(), plain.size() + 4);
  EXPECT_EQ(Blob(got.value.begin(), got.value.begin() + 4), Blob(4, 0));
  EXPECT_EQ(Blob(got.value.begin() + 4, got.value.end()), plain);
}

TEST(FmuStateBlob, OperatorStatesAreFlaggedAndRestored) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("DelaySpatial")));
  initialize(fmu);
  for (int k = 1; k <= 5; ++k) move_me(fmu, 0.1 * k, 0.4 * k);  // x = t
  const Blob b = save(fmu);
  const Trailer t = trailer(b);
  EXPECT_EQ(f64_at(b, t.d), 1.0);
  EXPECT_GT(t.s, 32u);
  // Another history, then the saved one back: the blob of the instance is the saved one again.
  for (int k = 6; k <= 9; ++k) move_me(fmu, 0.1 * k, 0.4 * k + 0.04);
  ASSERT_NE(save(fmu), b);
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(save(fmu), b);
}

// ---- Values after a restore.

class RestoreModelExchange : public ::testing::TestWithParam<const char*> {};

// Every Float64 and Int32 value reads bit for bit what it read at saving, and the instance's
// blob is the saved one again.
TEST_P(RestoreModelExchange, ValuesReadBackBitForBit) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find(GetParam())));
  initialize(fmu);
  move_me(fmu, 0.37, 1.5);
  const std::vector<std::uint64_t> at_saving = values(fmu);
  const Blob b = save(fmu);
  move_me(fmu, 0.81, 3.0);
  if (fmu.layout().state_count > 0) {
    ASSERT_NE(values(fmu), at_saving);
  }
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(values(fmu), at_saving);
  EXPECT_EQ(save(fmu), b);
  // A second restore of the same blob gives the same again.
  move_me(fmu, 0.9, 2.0);
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(values(fmu), at_saving);
}

INSTANTIATE_TEST_SUITE_P(Kit, RestoreModelExchange,
                         ::testing::Values("Decay", "Oscillator", "BouncingBall", "SampleCounter",
                                           "DelaySpatial", "SizedArray"));

// Restored before the first step, the time events still come: the schedule words bring the
// sample's next time back.
TEST(RestoreModelExchange, SampleScheduleComesBack) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("SampleCounter")));
  initialize(fmu);
  const Blob b = save(fmu);
  const std::vector<double> words = schedule_of(b);
  ASSERT_EQ(words.size(), 3u);  // one sample, no timers
  EXPECT_EQ(words[0], 1.0);
  EXPECT_EQ(words[1], 0.0);  // the first sample falls on the start time
  Blob later = with_schedule(b, {1.0, 0.7, 0.0});
  ASSERT_EQ(restore(fmu, later), OK);
  EXPECT_EQ(schedule_of(save(fmu)), (std::vector<double>{1.0, 0.7, 0.0}));
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(schedule_of(save(fmu)), words);
}

struct CsCase {
  const char* model;
  double t_save;
  double h;
  int steps;
  double tolerance;  // of the reals against the uninterrupted run
};
void PrintTo(const CsCase& c, std::ostream* os) { *os << c.model; }

class RestoreCoSimulation : public ::testing::TestWithParam<CsCase> {};

// Stepping on from a restored state (a new driver at the restored time each time) gives the same
// values bit for bit every time, and agrees with the uninterrupted run within the tolerance; the
// integers (bounces, sample and clock counts) agree exactly.
TEST_P(RestoreCoSimulation, SteppingOnRepeatsAndAgrees) {
  const CsCase& p = GetParam();
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find(p.model)));
  start_cs(fmu);
  const int before = static_cast<int>(std::lround(p.t_save / p.h));
  (void)run(fmu, 0.0, p.h, before);
  const Blob b = save(fmu);
  const auto uninterrupted = run(fmu, p.t_save, p.h, p.steps);
  ASSERT_EQ(restore(fmu, b), OK);
  const auto first = run(fmu, p.t_save, p.h, p.steps);
  ASSERT_EQ(restore(fmu, b), OK);
  const auto second = run(fmu, p.t_save, p.h, p.steps);
  EXPECT_EQ(first, second);
  const std::size_t reals = float64_vrs(fmu).size();
  for (int k = 0; k < p.steps; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(first[k].size(), uninterrupted[k].size());
    for (std::size_t i = 0; i < first[k].size(); ++i) {
      if (i < reals) {
        EXPECT_NEAR(std::bit_cast<double>(first[k][i]), std::bit_cast<double>(uninterrupted[k][i]),
                    p.tolerance)
            << "real " << i;
      } else {
        EXPECT_EQ(first[k][i], uninterrupted[k][i]) << "integer " << i - reals;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, RestoreCoSimulation,
                         ::testing::Values(CsCase{"Decay", 0.3, 0.01, 70, 1e-6},
                                           CsCase{"BouncingBall", 0.2, 0.05, 16, 1e-4},
                                           CsCase{"SampleCounter", 0.25, 0.05, 10, 0.0},
                                           CsCase{"Clocked", 0.25, 0.05, 10, 1e-12},
                                           CsCase{"TwoClocks", 0.25, 0.05, 10, 1e-12}),
                         [](const auto& info) { return std::string(info.param.model); });

// The decay stepped on from a state saved at 0.3 follows e^(-0.5 t).
TEST(RestoreCoSimulation, DecayFollowsTheAnalyticSolution) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay")));
  const Blob b = saved_on_the_way(fmu, 0.01, 30, 40);
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(real(fmu, fmu.vr_at(0)), 0.3);  // the time
  const std::uint32_t x = fmu.real_vr(0);
  for (int k = 1; k <= 70; ++k) {
    auto r = fmu([&](fmi::Core& c) { return c.do_step(0.3 + 0.01 * (k - 1), 0.01); });
    ASSERT_EQ(r.status, GO_ON);
    EXPECT_NEAR(r.value.last_successful_time, 0.3 + 0.01 * k, 1e-12);
    EXPECT_NEAR(real(fmu, x), std::exp(-0.5 * (0.3 + 0.01 * k)), 1e-6) << k;
  }
}

// ---- States moved between instances.

TEST(FmuStateBetweenInstances, TheOtherInstanceGoesOnAlike) {
  Fmu a, b;
  ASSERT_TRUE(a.create(kit::find("BouncingBall")));
  ASSERT_TRUE(b.create(kit::find("BouncingBall")));
  start_cs(a);
  start_cs(b);
  (void)run(a, 0.0, 0.05, 7);
  const Blob s = save(a);
  ASSERT_EQ(restore(b, s), OK);
  EXPECT_EQ(values(b), values(a));
  EXPECT_EQ(save(b), s);
  // Both go on from the state with a driver built at its time, so bit for bit alike.
  ASSERT_EQ(restore(a, s), OK);
  EXPECT_EQ(run(b, 0.35, 0.05, 12), run(a, 0.35, 0.05, 12));
}

// The blob of another model is refused (its data region differs in size).
TEST(FmuStateBetweenInstances, AnotherModelsBlobIsRefused) {
  Fmu decay, ball;
  ASSERT_TRUE(decay.create(kit::find("Decay")));
  ASSERT_TRUE(ball.create(kit::find("BouncingBall")));
  initialize(decay);
  initialize(ball);
  const Blob mine = save(ball);
  EXPECT_EQ(restore(ball, save(decay)), Error);
  EXPECT_EQ(save(ball), mine);
}

// ---- Refused blobs change nothing.

// Decay with a string variable, so that part 2a holds strings.
w::Contents decay_with_label() {
  w::Contents c = kit::init_contents(kit::find("Decay"));
  c.variables.push_back(w::variable("label", w::S_ALG));
  w::set_counts_from_contents(c);
  return c;
}

struct Damage {
  const char* name;
  Blob (*apply)(const Blob&);
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

Blob string_with_zero(const Blob& b) {
  // Three strings of one variable: "a\0b" in the current slot.
  Blob p = part2_of(b);
  Blob out;
  const std::string texts[3] = {std::string("a\0b", 3), "", ""};
  std::size_t at = 0;
  for (const std::string& t : texts) {
    at += 8 + u64_at(p, at);
    out.resize(out.size() + 8);
    set_u64(out, out.size() - 8, t.size());
    out.insert(out.end(), t.begin(), t.end());
  }
  out.insert(out.end(), p.begin() + at, p.end());
  return with_part2(b, out);
}

const Damage DAMAGES[] = {
    {"one_byte_more", [](const Blob& b) { Blob o = b; o.push_back(0); return o; }},
    {"one_byte_less", [](const Blob& b) { return Blob(b.begin(), b.end() - 1); }},
    {"first_byte_missing", [](const Blob& b) { return Blob(b.begin() + 1, b.end()); }},
    {"last_word_not_the_data_region_size",
     [](const Blob& b) { Blob o = b; set_u64(o, o.size() - 8, trailer(b).d + 8); return o; }},
    {"empty", [](const Blob&) { return Blob(); }},
    {"string_holding_a_zero_byte", string_with_zero},
    {"schedule_without_words", [](const Blob& b) { return with_schedule(b, {}); }},
    {"timer_at_nan",
     [](const Blob& b) {
       return with_schedule(b, {0.0, 3.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()});
     }},
    {"delay_state_the_model_lacks",
     [](const Blob& b) {
       // The three empty strings, then a state of one delay expression and no spatial state.
       Blob p = part2_of(b);
       p.resize(p.size() - 16);
       std::vector<double> words = {1.0};
       quarbel_solvers::delay::DelayState(1, 0.0).to_words(words);
       words.push_back(0.0);
       for (const double w : words) {
         p.resize(p.size() + 8);
         set_u64(p, p.size() - 8, std::bit_cast<std::uint64_t>(w));
       }
       return with_part2(b, p);
     }},
};

class RefusedBlob : public ::testing::TestWithParam<Damage> {};

TEST_P(RefusedBlob, LeavesTheInstanceAsItWas) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay"), {}, decay_with_label()));
  const Blob saved = saved_on_the_way(fmu, 0.1, 2, 3);
  const Blob now = save(fmu);
  const std::vector<std::uint64_t> before = values(fmu);
  EXPECT_EQ(restore(fmu, GetParam().apply(saved)), Error);
  EXPECT_EQ(values(fmu), before);
  EXPECT_EQ(save(fmu), now);
  // The instance steps on as if nothing had been tried.
  auto r = fmu([](fmi::Core& c) { return c.do_step(0.5, 0.1); });
  ASSERT_EQ(r.status, GO_ON);
  EXPECT_NEAR(real(fmu, fmu.real_vr(0)), std::exp(-0.5 * 0.6), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Blobs, RefusedBlob, ::testing::ValuesIn(DAMAGES),
                         [](const auto& info) { return std::string(info.param.name); });

// A timer naming a clock the instance does not have is refused by the driver's test before
// anything is written.
TEST(RefusedBlob, TimerOfAnUnknownClock) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("TwoClocks")));
  const Blob saved = saved_on_the_way(fmu, 0.05, 3, 2);
  const Blob now = save(fmu);
  std::vector<double> words = schedule_of(saved);
  // The first timer's clock index becomes 2 (the model has clocks 0 and 1).
  const std::size_t first_timer = 2 + static_cast<std::size_t>(words.at(0));
  ASSERT_GE(words.size(), first_timer + 3);
  words[first_timer] = 2.0;
  EXPECT_EQ(restore(fmu, with_schedule(saved, words)), Error);
  EXPECT_EQ(save(fmu), now);
  words[first_timer] = 1.0;
  words[first_timer + 1] = 5.0;  // clock 1 has one sub-clock
  EXPECT_EQ(restore(fmu, with_schedule(saved, words)), Error);
  EXPECT_EQ(save(fmu), now);
  EXPECT_EQ(restore(fmu, saved), OK);
}

// ---- Strings.

TEST(FmuStateStrings, TheThreeSlotsComeBack) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay"), {}, decay_with_label()));
  initialize(fmu);
  SIM_DATA* data = fmu.instance->data();
  ASSERT_EQ(data->model->stringScalarCount, 1);
  const auto set_slot = [&](int k, const std::string& text) {
    quarbel_simulation_runtime::model_data::string_set_new(&data->slots[k]->stringValues[0],
                                                           text.data(), text.size());
  };
  const auto text_of = [&](int k) {
    return std::string(qbx_string_text(data->slots[k]->stringValues[0]));
  };
  set_slot(0, "now");
  set_slot(1, "before");
  set_slot(2, "");
  const Blob b = save(fmu);
  // Part 2a: u64 length and bytes per slot.
  const Trailer t = trailer(b);
  EXPECT_EQ(u64_at(b, t.d), 3u);
  EXPECT_EQ(std::string(b.begin() + t.d + 8, b.begin() + t.d + 11), "now");
  EXPECT_EQ(u64_at(b, t.d + 11), 6u);
  EXPECT_EQ(u64_at(b, t.d + 25), 0u);
  EXPECT_EQ(t.s, 3 * 8 + 9 + 16u);
  set_slot(0, "x");
  set_slot(1, "y");
  set_slot(2, "z");
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(text_of(0), "now");
  EXPECT_EQ(text_of(1), "before");
  EXPECT_EQ(text_of(2), "");
}

// A string record holding a zero byte is saved up to it, so that its blob can be restored.
TEST(FmuStateStrings, SavedUpToTheFirstZeroByte) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay"), {}, decay_with_label()));
  initialize(fmu);
  SIM_DATA* data = fmu.instance->data();
  const std::string raw("ab\0cd", 5);
  qbx_string_t s = qbx_string_new_len(raw.data(), raw.size());
  qbx_string_slots_store(&data->slots[0]->stringValues[0], &s, 1);
  qbx_string_slots_release(&s, 1);
  const Blob b = save(fmu);
  const Trailer t = trailer(b);
  EXPECT_EQ(u64_at(b, t.d), 2u);
  EXPECT_EQ(std::string(b.begin() + t.d + 8, b.begin() + t.d + 10), "ab");
  EXPECT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(qbx_string_length(data->slots[0]->stringValues[0]), 2u);
}

// ---- What a restore keeps.

// Decay with parameters of the three kinds: k (real), n (integer), on (boolean).
w::Contents decay_with_parameters() {
  w::Contents c = kit::init_contents(kit::find("Decay"));
  w::Variable n = w::variable("n", w::I_PAR);
  n.start = {{std::int32_t{3}}};
  w::Variable on = w::variable("on", w::B_PAR);
  on.start = {{true}};
  c.variables.push_back(n);
  c.variables.push_back(on);
  w::set_counts_from_contents(c);
  return c;
}

TEST(FmuStateKeeps, TheRangesAreTheParametersAndTheHandles) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay"), {}, decay_with_label()));
  const quarbel_sim_meta::Layout& l = fmu.layout();
  const auto ranges = fmi::kept_ranges(l);
  const fmi::AddressRange always = fmi::always_kept_range(l);
  EXPECT_EQ(ranges[0], (fmi::AddressRange{l.real_param_off, l.int_var_off}));
  EXPECT_EQ(ranges[1], (fmi::AddressRange{l.int_param_off, l.bool_var_off}));
  EXPECT_EQ(ranges[2].begin, l.bool_param_off);
  EXPECT_EQ(ranges[2].end, always.end);
  EXPECT_EQ(always.begin, l.string_var_off);
  EXPECT_GE(always.end, l.ext_object_off);
  EXPECT_LE(always.end, fmi::data_region_size(l));
}

// Without dependency data every value of the three kept ranges keeps its current value; the
// states and the time come from the blob.
TEST(FmuStateKeeps, WithoutDependencyDataTheThreeRanges) {
  Fmu fmu;
  ASSERT_TRUE(fmu.create(kit::find("Decay"), {}, decay_with_parameters()));
  initialize(fmu);
  const std::uint32_t k = fmu.param_vr(0);
  const std::uint32_t n = fmu.vr_at(fmu.layout().int_param_off);
  const std::uint32_t on = fmu.vr_at(fmu.layout().bool_param_off);
  move_me(fmu, 0.4, 1.0);
  const double x_saved = real(fmu, fmu.real_vr(0));
  const Blob b = save(fmu);
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_float64(V{k}, std::vector<double>{2.0}); }), OK);
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_int32(V{n}, std::vector<std::int32_t>{7}); }), OK);
  const bool off[] = {false};
  ASSERT_EQ(fmu([&](fmi::Core& c) { return c.set_boolean(V{on}, off); }), OK);
  move_me(fmu, 0.9, 4.0);
  ASSERT_EQ(restore(fmu, b), OK);
  EXPECT_EQ(real(fmu, k), 2.0);
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_int32(V{n}); }).value.at(0), 7);
  EXPECT_EQ(fmu([&](fmi::Core& c) { return c.get_boolean(V{on}); }).value.at(0), false);
  EXPECT_EQ(real(fmu, fmu.real_vr(0)), x_saved);
  EXPECT_EQ(real(fmu, fmu.vr_at(0)), 0.4);
  // The derivative is evaluated with the kept k: der(x) = -k x.
  EXPECT_EQ(real(fmu, fmu.real_vr(1)), -2.0 * x_saved);
}

struct DepsCase {
  const char* name;
  bool e_depends_on_g;  // the update block that reads g computes e
  bool set_g;           // g is set before initialization
  double g_after, e_after;
};
void PrintTo(const DepsCase& c, std::ostream* os) { *os << c.name; }

class KeptWithDependencyData : public ::testing::TestWithParam<DepsCase> {};

// With dependency data the parameters set before initialization (since the last save) and those
// computed from them keep their current values; every other parameter comes from the blob.
// Instance A saves with g = 9.81 and e = 0.7; instance B runs with g = 5 (set before its
// initialization, or not) and e = 0.8.
TEST_P(KeptWithDependencyData, SetBeforeInitializationAndDependents) {
  const DepsCase& p = GetParam();
  Fmu probe;
  ASSERT_TRUE(probe.create(kit::find("BouncingBall")));
  const auto slot = [&](std::uint32_t address) {
    return *w3::param_deps::slot_of(probe.layout(), address);
  };
  const std::uint32_t g_slot = slot(probe.layout().real_param_off);
  const std::uint32_t e_slot = slot(probe.layout().real_param_off + 8);
  pw::Contents deps;
  deps.entries.push_back({1, {g_slot}, p.e_depends_on_g ? std::vector<std::uint64_t>{e_slot}
                                                        : std::vector<std::uint64_t>{}});
  deps.properties = {{g_slot, 0x1f}, {e_slot, 0x1f}};
  w3::FmuExtras extras;
  extras.param_deps = pw::write(deps);

  Fmu a, b;
  ASSERT_TRUE(a.create(kit::find("BouncingBall"), extras));
  ASSERT_TRUE(b.create(kit::find("BouncingBall"), extras));
  const std::uint32_t g = a.param_vr(0), e = a.param_vr(1);
  ASSERT_EQ(a([&](fmi::Core& c) { return c.set_float64(V{e}, std::vector<double>{0.7}); }), OK);
  initialize(a);
  move_me(a, 0.2, 1.0);
  const Blob s = save(a);

  if (p.set_g) {
    ASSERT_EQ(b([&](fmi::Core& c) { return c.set_float64(V{g}, std::vector<double>{5.0}); }), OK);
  }
  initialize(b);
  if (!p.set_g) {
    // Set after initialization: not kept.
    ASSERT_EQ(b([&](fmi::Core& c) { return c.set_float64(V{g}, std::vector<double>{5.0}); }), OK);
  }
  move_me(b, 0.6, 2.0);
  ASSERT_EQ(restore(b, s), OK);
  EXPECT_EQ(real(b, g), p.g_after);
  EXPECT_EQ(real(b, e), p.e_after);
  EXPECT_EQ(real(b, b.real_vr(0)), real(a, a.real_vr(0)));

  // After a save the record of parameters set before initialization is empty: a restore now
  // takes g from the blob too.
  (void)save(b);
  ASSERT_EQ(restore(b, s), OK);
  EXPECT_EQ(real(b, g), 9.81);
  EXPECT_EQ(real(b, e), 0.7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptWithDependencyData,
    ::testing::Values(DepsCase{"set_and_its_dependent", true, true, 5.0, 0.8},
                      DepsCase{"set_without_dependent", false, true, 5.0, 0.7},
                      DepsCase{"set_after_initialization", true, false, 9.81, 0.7}),
    [](const auto& info) { return std::string(info.param.name); });

// A string variable computed from a parameter set before initialization keeps its current text;
// one that is not comes from the blob's current slot.
TEST(FmuStateKeeps, AKeptStringVariableKeepsItsText) {
  for (const bool dependent : {true, false}) {
    SCOPED_TRACE(dependent);
    Fmu probe;
    ASSERT_TRUE(probe.create(kit::find("Decay"), {}, decay_with_label()));
    const auto slot = [&](std::uint32_t address) {
      return *w3::param_deps::slot_of(probe.layout(), address);
    };
    const std::uint32_t k_slot = slot(probe.layout().real_param_off);
    const std::uint32_t label_slot = slot(probe.layout().string_var_off);
    pw::Contents deps;
    deps.entries.push_back({1, {k_slot}, dependent ? std::vector<std::uint64_t>{label_slot}
                                                   : std::vector<std::uint64_t>{}});
    deps.properties = {{k_slot, 0x1f}};
    w3::FmuExtras extras;
    extras.param_deps = pw::write(deps);
    Fmu a, b;
    ASSERT_TRUE(a.create(kit::find("Decay"), extras, decay_with_label()));
    ASSERT_TRUE(b.create(kit::find("Decay"), extras, decay_with_label()));
    const auto set_label = [](Fmu& f, const std::string& text) {
      quarbel_simulation_runtime::model_data::string_set_new(
          &f.instance->data()->slots[0]->stringValues[0], text.data(), text.size());
    };
    initialize(a);
    set_label(a, "saved");
    const Blob s = save(a);
    const std::uint32_t k = b.param_vr(0);
    ASSERT_EQ(b([&](fmi::Core& c) { return c.set_float64(V{k}, std::vector<double>{2.0}); }), OK);
    initialize(b);
    set_label(b, "current");
    ASSERT_EQ(restore(b, s), OK);
    EXPECT_EQ(std::string(qbx_string_text(b.instance->data()->slots[0]->stringValues[0])),
              dependent ? "current" : "saved");
    EXPECT_EQ(real(b, k), 2.0);
  }
}

// Restored before initialization, the values are those of the blob and nothing is evaluated.
TEST(FmuStateKeeps, RestoreBeforeInitialization) {
  Fmu a, b;
  ASSERT_TRUE(a.create(kit::find("Oscillator")));
  ASSERT_TRUE(b.create(kit::find("Oscillator")));
  initialize(a);
  move_me(a, 0.5, 2.0);
  const Blob s = save(a);
  ASSERT_EQ(restore(b, s), OK);
  EXPECT_EQ(b.instance->reals()[0], a.instance->reals()[0]);
  EXPECT_EQ(b.s().phase, w3::Phase::Instantiated);
}

}  // namespace
