// Byte strings as FMU state blobs for split_fmu_state, for a model with one string value per
// slot, one delay expression and one spatial distribution, against the driver's test of the
// schedule words. An input whose first byte is odd is first turned into a well-formed blob (its
// parts cut from the input's bytes) and then damaged at a few places the input chooses, so that
// the mutations reach past the trailer checks.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarbel_sim_meta/sync.hpp"
#include "quarbel_simulation_runtime/fmu_state.hpp"

namespace {

constexpr std::uint64_t D = 16;

void put_u64(std::vector<std::byte>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::byte>(v >> (8 * i)));
}

std::vector<std::byte> shaped(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> b(D, std::byte{1});
  std::vector<std::byte> part2;
  for (int k = 0; k < 3; ++k) {
    const std::size_t length = size > 0 ? data[k % size] % 4 : 0;
    put_u64(part2, length);
    for (std::size_t i = 0; i < length; ++i) part2.push_back(std::byte{'a'});
  }
  std::vector<double> words = {1.0};
  quarbel_solvers::delay::DelayState(1, 0.0).to_words(words);
  words.push_back(1.0);
  quarbel_solvers::spatial::SpatialState(1).to_words(words);
  for (double w : words) put_u64(part2, std::bit_cast<std::uint64_t>(w));
  b.insert(b.end(), part2.begin(), part2.end());
  const std::vector<double> schedule = {0.0, 3.0, 0.0, -1.0, 0.5};
  for (double w : schedule) put_u64(b, std::bit_cast<std::uint64_t>(w));
  put_u64(b, part2.size());
  put_u64(b, 8 * schedule.size());
  put_u64(b, D);
  for (std::size_t i = 1; i + 1 < size && i < 16; i += 2) b[data[i] % b.size()] = std::byte{data[i + 1]};
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MODEL_DATA model = [] {
    MODEL_DATA m{};
    m.stringScalarCount = 1;
    m.numberOfDelayExpressions = 1;
    m.numberOfSpatialDistributions = 1;
    return m;
  }();
  static SIM_DATA sim = [] {
    SIM_DATA s{};
    s.model = &model;
    return s;
  }();
  const quarbel_simulation_runtime::fmi::ScheduleFit fit = [](std::span<const double> w) {
    return quarbel_sim_meta::driver::schedule_words_fit(nullptr, w);
  };
  std::vector<std::byte> blob;
  if (size > 0 && (data[0] & 1) != 0) {
    blob = shaped(data, size);
  } else {
    blob.resize(size);
    if (size > 0) std::memcpy(blob.data(), data, size);
  }
  (void)quarbel_simulation_runtime::fmi::split_fmu_state(blob, D, &sim, fit);
  return 0;
}
