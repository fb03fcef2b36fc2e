// RZ factorisation of an upper trapezoidal matrix, its reflectors, and incremental condition
// estimation: the pieces of the complete orthogonal factorisation behind qr::dgelsy.
#pragma once

#include <quarbel_lapack/conventions.hpp>

namespace quarbel_lapack::rz {

// RZ factorisation of the m x n upper trapezoidal A (m <= n) whose columns n-l .. n-1 hold the
// part to be annihilated: A = [R 0]*Z with R upper triangular m x m. Row i of columns n-l .. n-1
// receives the vector of reflector i, tau its m factors. Does nothing for lda < m, l > n - m or
// views too short.
void dlatrz(std::size_t m, std::size_t n, std::size_t l, View a, std::size_t lda, View tau);

// Applies H = I - tau*u*u^T, u = (1, 0, ..., 0, v(0 .. l-1)), to the m x n C from the left (side
// is the byte L, compared without case folding) or from the right (any other byte). Does nothing
// when the vector does not fit (l >= rows resp. columns of C), ldc < m or a view is too short.
void dlarz(Option side, std::size_t m, std::size_t n, std::size_t l, ConstView v, double tau,
           View c, std::size_t ldc);

// Overwrites the m x n C by Z^T*C, Z given by k RZ reflectors in rows 0 .. k-1 of A (their
// vectors in columns m-l .. m-1) and tau[0 .. k-1]. Does nothing for lda < k, ldc < m or views
// too short.
void dormr3_left_trans(std::size_t m, std::size_t n, std::size_t k, std::size_t l, ConstView a,
                       std::size_t lda, ConstView tau, View c, std::size_t ldc);

struct Estimate {
  double sestpr;  // the new singular value estimate
  double s;       // sine and cosine extending the approximate singular vector x to (s*x, c)
  double c;
};

// One step of incremental condition estimation for the largest (smallest = false) or smallest
// (smallest = true) singular value of a triangular matrix extended by the column (w, gamma); x is
// the current approximate singular vector of j entries, sest the current estimate. Entries of x
// and w past their lengths count as absent.
Estimate dlaic1(bool smallest, std::size_t j, ConstView x, double sest, ConstView w,
                double gamma);

}  // namespace quarbel_lapack::rz
