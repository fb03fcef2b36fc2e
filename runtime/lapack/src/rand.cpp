#include <quarbel_lapack/rand.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace quarbel_lapack::rand {

namespace {

constexpr std::uint64_t multiplier = 33952834046453ULL;
constexpr std::uint64_t mask48 = (1ULL << 48) - 1;
constexpr std::size_t max_batch = 128;

std::uint64_t state_of(std::span<const std::int32_t> seed) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // & 4095 is the value modulo 4096 also for negative entries (two's complement).
    s = (s << 12) | (static_cast<std::uint32_t>(seed[i]) & 4095U);
  }
  return s;
}

// Draws count <= 128 numbers into x and returns the new state.
std::uint64_t draw(std::uint64_t s, double* x, std::size_t count) {
  constexpr double r = 0x1p-12;
  for (std::size_t i = 0; i < count; ++i) {
    // Multiplication modulo 2^64 is exact modulo 2^48.
    s = (s * multiplier) & mask48;
    const double b0 = static_cast<double>(s & 4095), b1 = static_cast<double>((s >> 12) & 4095);
    const double b2 = static_cast<double>((s >> 24) & 4095), b3 = static_cast<double>(s >> 36);
    x[i] = (((b0 * r + b1) * r + b2) * r + b3) * r;
  }
  return s;
}

void store(std::uint64_t s, std::span<std::int32_t> seed) {
  for (std::size_t i = 4; i-- > 0;) {
    seed[i] = static_cast<std::int32_t>(s & 4095);
    s >>= 12;
  }
}

}  // namespace

void dlaruv(std::span<std::int32_t> seed, View x, std::size_t count) {
  if (seed.size() < 4) return;
  const std::size_t c = std::min({count, max_batch, x.size()});
  store(draw(state_of(seed), x.data(), c), seed);
}

void dlarnv(std::int32_t idist, std::span<std::int32_t> seed, View x) {
  if (seed.size() < 4 || x.empty()) return;
  constexpr double two_pi = 6.283185307179586;
  std::array<double, max_batch> u{};
  const std::size_t n = x.size();
  std::uint64_t s = state_of(seed);
  for (std::size_t iv = 0; iv < n; iv += max_batch / 2) {
    const std::size_t il = std::min(max_batch / 2, n - iv);
    s = draw(s, u.data(), idist == 3 ? 2 * il : il);
    double* out = x.data() + iv;
    if (idist == 1) {
      std::copy_n(u.data(), il, out);
    } else if (idist == 2) {
      for (std::size_t i = 0; i < il; ++i) out[i] = (u[i] + u[i]) - 1.0;
    } else if (idist == 3) {
      for (std::size_t i = 0; i < il; ++i) {
        out[i] = std::sqrt(-2.0 * std::log(u[2 * i])) * std::cos(two_pi * u[2 * i + 1]);
      }
    }
  }
  store(s, seed);
}

}  // namespace quarbel_lapack::rand
