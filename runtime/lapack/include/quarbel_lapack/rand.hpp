// Random vectors from LAPACK's 48-bit multiplicative congruential generator.
//
// The seed is four signed 32-bit integers, each taken modulo 4096 as a 12-bit limb of the state
// s = seed[0]*2^36 + seed[1]*2^24 + seed[2]*2^12 + seed[3] (seed[3] should be odd for a full
// period; this is not checked). The sequences are the reference routines' bit for bit.
#pragma once

#include <quarbel_lapack/conventions.hpp>

namespace quarbel_lapack::rand {

// Fills the first min(count, 128, |x|) entries of x with uniform numbers in (0, 1) and advances
// the seed by as many steps. Does nothing when seed has fewer than 4 entries.
void dlaruv(std::span<std::int32_t> seed, View x, std::size_t count);

// Fills all of x with random numbers: idist 1 uniform (0, 1), 2 uniform (-1, 1), 3 normal (0, 1)
// by Box-Muller; any other idist advances the seed as idist 1 would and writes nothing. An empty
// x returns at once with the seed as passed. Does nothing when seed has fewer than 4 entries.
void dlarnv(std::int32_t idist, std::span<std::int32_t> seed, View x);

}  // namespace quarbel_lapack::rand
