// Checking and reading FMU state blobs (see fmu_state.hpp).
#include "quarbel_simulation_runtime/fmu_state.hpp"

#include <bit>

#include "quarbel_solvers/words.hpp"

namespace quarbel_simulation_runtime {

namespace {

// The little-endian u64 at the start of bytes (at least 8 of them).
std::uint64_t u64_at(std::span<const std::byte> bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return v;
}

// The words of bytes (a multiple of 8 of them), each a little-endian binary64.
std::vector<double> words_of(std::span<const std::byte> bytes) {
  std::vector<double> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<double>(u64_at(bytes.subspan(8 * i)));
  return out;
}

std::uint64_t nonneg(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace

namespace fmi_host {

std::optional<Opaque> read_opaque(const SIM_DATA* data, std::span<const std::byte> bytes) {
  const MODEL_DATA* m = data->model;
  const std::uint64_t n = nonneg(m->stringScalarCount);
  Opaque out;
  std::size_t at = 0;
  // Each string takes at least its 8-byte length, so more than bytes.size() / 8 cannot fit.
  if (n > bytes.size() / 8 / 3) return std::nullopt;
  out.strings.reserve(3 * n);
  for (std::uint64_t k = 0; k < 3 * n; ++k) {
    if (bytes.size() - at < 8) return std::nullopt;
    const std::uint64_t length = u64_at(bytes.subspan(at));
    at += 8;
    if (length > bytes.size() - at) return std::nullopt;
    out.strings.push_back(bytes.subspan(at, length));
    at += length;
  }
  const std::span<const std::byte> rest = bytes.subspan(at);
  if (rest.size() % 8 != 0 || rest.size() < 8) return std::nullopt;
  const std::vector<double> words = words_of(rest);
  quarbel_solvers::WordReader source(words);
  const std::optional<double> delay_flag = source.next();
  if (*delay_flag != 0.0) {
    out.delay = quarbel_solvers::delay::DelayState::from_words(source);
    if (!out.delay || out.delay->buffers().size() != nonneg(m->numberOfDelayExpressions)) {
      return std::nullopt;
    }
  }
  const std::optional<double> spatial_flag = source.next();
  if (!spatial_flag) return std::nullopt;
  if (*spatial_flag != 0.0) {
    out.spatial = quarbel_solvers::spatial::SpatialState::from_words(source);
    if (!out.spatial ||
        out.spatial->operators().size() != nonneg(m->numberOfSpatialDistributions)) {
      return std::nullopt;
    }
  }
  if (source.remaining() != 0) return std::nullopt;
  return out;
}

}  // namespace fmi_host

namespace fmi {

std::optional<Split> split_fmu_state(std::span<const std::byte> blob,
                                     std::uint64_t data_region_size, const SIM_DATA* data,
                                     const ScheduleFit& fit) {
  if (blob.size() < 24) return std::nullopt;
  const std::span<const std::byte> trailer = blob.last(24);
  const std::uint64_t s = u64_at(trailer);
  const std::uint64_t w = u64_at(trailer.subspan(8));
  const std::uint64_t d = u64_at(trailer.subspan(16));
  if (w % 8 != 0 || d != data_region_size) return std::nullopt;
  // The sizes must add up to the blob's length, each sum checked before it is formed.
  const std::uint64_t body = blob.size() - 24;
  if (d > body || s > body - d || w != body - d - s) return std::nullopt;
  // The schedule holds at least its two counts before any word of it is read.
  if (w < 16) return std::nullopt;
  Split out;
  out.blob = blob;
  out.data_size = d;
  out.opaque_offset = d;
  out.opaque_size = s;
  out.schedule = words_of(blob.subspan(d + s, w));
  if (!fmi_host::read_opaque(data, blob.subspan(d, s))) return std::nullopt;
  if (!fit(out.schedule)) return std::nullopt;
  return out;
}

}  // namespace fmi

}  // namespace quarbel_simulation_runtime
