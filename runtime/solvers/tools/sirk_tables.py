#!/usr/bin/env python3
"""Coefficient generator of the singly implicit methods of the Runge-Kutta catalogue.

Writes runtime/solvers/src/gbode/sirk_coefficients.hpp (or the path given as the first argument)
with Debian's python3-mpmath, reusing the polynomial and output helpers of
collocation_tables.py; every computed value is a 60-digit value rounded once to the nearest
double. CI does not run this script; the tests check the stored doubles without it.

    python3 runtime/solvers/tools/sirk_tables.py

Rules (indices from 1):
Written-out data: the decimals of sirk3l and sirk3 (A, bt, and sirk3's dense output) are the
  stored doubles as written; a fraction is its nearest double. b is A's last row, c_s = 1.
sirk4lag: xi_1 < ... < xi_4 are the zeros of the Laguerre polynomial
  L_4(x) = (x^4 - 16x^3 + 72x^2 - 96x + 24) / 24, lambda = 1 / xi_3; the nodes are lambda xi_i in
  the order xi_1, xi_2, xi_4, xi_3 (so c_4 = 1), A is the collocation matrix of these exact nodes
  (a_ij = integral of l_j over [0, c_i]), gamma = xi_3; bt is written out.
Dense output of degree s - 1 and continuous order s (sirk3l, sirk4lag): the unique w with
  sum_j w_j(theta) c_j^(k-1) = theta^(k-1) / k, k = 1..s, computed from the stored nodes:
  w_j(theta) = sum_k d_jk theta^k with sum_j d_jk c_j^m = [k = m] / (m + 1).
Transformation: M = A^-1 in full precision (from the stored doubles for the written-out
  matrices, from the exact matrix for sirk4lag), g = trace(M) / s, N = M - g I. The columns of T
  are a Jordan chain: t_1 the leading right singular vector of N^(s-1), t_(k+1) = N t_k, each
  scaled to unit 2-norm with its entry of largest modulus positive (t_1), so that
  N t_k = sigma_k t_(k+1) and T^-1 M T = g I + L with L_(k+1,k) = sigma_k, all other entries of L
  zero. The stored gamma is the written value (sirk3l, sirk3) or xi_3; lower holds L.
The script checks the block relation to the rounding of the stored data (written-out matrices)
  or to 1e-40 (exact matrices), and that each dense output meets b at theta = 1.
"""

import os
import sys

import mpmath as mp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import collocation_tables as ct  # noqa: E402

mp.mp.dps = 60
F = mp.mpf


def dbl(x):
    """The nearest double of x, as an exact mpf."""
    return F(ct.nearest_double(x))


def frac(p, q):
    return dbl(F(p) / q)


def dec(text):
    """A written decimal, which is a stored double: checked to read back exactly."""
    v = float(text)
    assert repr(v) == text or float(repr(v)) == v
    return F(v)


def laguerre_tableau():
    xi = ct.real_roots([F(24), F(-96), F(72), F(-16), F(1)])
    lam = 1 / xi[2]
    c = [lam * xi[0], lam * xi[1], lam * xi[3], lam * xi[2]]
    basis = ct.lagrange_basis(c)
    a = ct.collocation_matrix(c, basis)
    return c, a, xi[2]


def vandermonde_dense(c):
    s = len(c)
    v = mp.matrix([[c[j] ** m for j in range(s)] for m in range(s)])
    d = [[F(0)] * s for _ in range(s)]
    for k in range(s):
        rhs = mp.matrix([F(1) / (m + 1) if m == k else F(0) for m in range(s)])
        col = mp.lu_solve(v, rhs)
        for j in range(s):
            d[j][k] = col[j]
    return d


def jordan_chain(a, tol):
    s = len(a)
    m = mp.inverse(mp.matrix(a))
    g = sum(m[i, i] for i in range(s)) / s
    n = m - g * mp.eye(s)
    p = mp.eye(s)
    for _ in range(s - 1):
        p = p * n
    _, _, vt = mp.svd_r(p)
    t0 = [vt[0, i] for i in range(s)]
    big = max(range(s), key=lambda k: abs(t0[k]))
    if t0[big] < 0:
        t0 = [-x for x in t0]
    cols = [t0]
    sigma = []
    for _ in range(s - 1):
        nx = n * mp.matrix(cols[-1])
        nrm = mp.sqrt(mp.fsum(nx[i] ** 2 for i in range(s)))
        sigma.append(nrm)
        cols.append([nx[i] / nrm for i in range(s)])
    t = mp.matrix(s, s)
    for j, col in enumerate(cols):
        for i in range(s):
            t[i, j] = col[i]
    t_inv = mp.inverse(t)
    want = g * mp.eye(s)
    for k in range(s - 1):
        want[k + 1, k] = sigma[k]
    blk = t_inv * m * t
    res = mp.mnorm(blk - want, 1) / mp.mnorm(m, 1)
    assert res < tol, res
    lower = [sigma[i - 1] if j == i - 1 else F(0) for i in range(1, s) for j in range(i)]
    return m, t, t_inv, lower


def method(name, c, a, bt, gamma, dense, exact):
    s = len(c)
    b = a[s - 1]
    assert c[s - 1] == 1
    # Dense output meets b at theta = 1.
    for j in range(s):
        assert abs(mp.fsum(dense[j]) - b[j]) < F(10) ** -14, (name, j)
    tol = F(10) ** -40 if exact else F(10) ** -12
    m, t, t_inv, lower = jordan_chain(a, tol)
    out = ["// %s: %d stages\n" % (name, s), "namespace %s {\n" % name]
    out.append(ct.emit_array("c", c))
    out.append(ct.emit_array("a", ct.flat(a)))
    out.append(ct.emit_array("bt", bt))
    out.append(ct.emit_array("dense", ct.flat(dense)))
    out.append(ct.emit_array("a_inv", ct.flat(ct.mat_rows(m))))
    out.append(ct.emit_array("t", ct.flat(ct.mat_rows(t))))
    out.append(ct.emit_array("t_inv", ct.flat(ct.mat_rows(t_inv))))
    out.append(ct.emit_array("gamma", [gamma]))
    out.append(ct.emit_array("lower", lower))
    out.append(ct.wrap_list("  inline constexpr SirkLists lists{",
                            ["c", "a", "bt", "dense", "a_inv", "t", "t_inv", "gamma", "lower"],
                            "};"))
    out.append("}  // namespace %s\n\n" % name)
    return "".join(out)


def rows(values, s):
    return [values[i * s:(i + 1) * s] for i in range(s)]


def sirk3l():
    c = [dec("0.28700443603234166"), dec("0.8129955639676584"), F(1)]
    a = rows([dec(x) for x in ("0.2795361379593004", "0.24871408151806654", "-0.24124578344502529",
                               "0.4398874544469346", "0.9030634265660766", "-0.5299553170453529",
                               "0.6394996048546774", "0.23550039514532267")] + [frac(1, 8)], 3)
    bt = [dec(x) for x in ("0.49549770074324345", "0.7845393431657408", "-0.28003704390898426")]
    return method("sirk3l", c, a, bt, dec("2.294280360279042"), vandermonde_dense(c), False)


def sirk3():
    c = [frac(31, 79), frac(29, 56), frac(83, 94), F(1)]
    a = rows([dec(x) for x in (
        "2.1104553139551574", "-2.3142897943002088", "1.2726790507367305", "-0.6764395071005401",
        "2.4596803645669363", "-2.7385296439631577", "1.791488780754061", "-0.9947823585006964",
        "2.5298915331769307", "-2.7209333202024553", "2.2891759286993167", "-1.2151554182695368",
        "2.166598359763941", "-2.107326903525048", "1.7058301424524234", "-0.7651015986913161")], 4)
    bt = [dec(x) for x in ("2.134246984384456", "-2.0286197920604496", "1.549520621184348",
                           "-0.6551478135083538")]
    dense = [[dec(x) for x in r] for r in (
        ("5.0945104104951655", "-15.07636801077929", "12.148455960048066"),
        ("-3.6102000121558233", "20.17898976874423", "-18.676116660113458"),
        ("-3.03164169824444", "-9.133645992789969", "13.871117833486831"),
        ("2.5473312999050988", "4.031024234825027", "-7.343457133421443"))]
    return method("sirk3", c, a, bt, frac(125, 28), dense, False)


def sirk4lag():
    c, a, xi3 = laguerre_tableau()
    written = ("0.07109867445558449", "0.3848153442207063", "2.0709405454711063")
    for k, text in enumerate(written):
        assert ct.nearest_double(c[k]) == float(text), (k, c[k])
    assert ct.nearest_double(xi3) == 4.536620296921128
    bt = [dec(x) for x in ("0.1487200241504489", "0.5712381782379958", "-0.00974546199455643",
                           "0.2897872596061117")]
    cd = [dbl(x) for x in c]
    return method("sirk4lag", c, a, bt, xi3, vandermonde_dense(cd), True)


HEADER = """\
// Generated by runtime/solvers/tools/sirk_tables.py; do not edit. The rules are in the
// generator's header. Every value is a written double or a 60-digit value rounded once to the
// nearest double.
//
// Per method: nodes c, matrix a (row-major, b is its last row), embedded weights bt,
// dense-output coefficients dense[j*(q+1) + k] of theta^k in w_j(theta) (q the degree), and the
// transformation: a_inv, t, t_inv (row-major), gamma, and lower (the strictly lower part of
// T^-1 A^-1 T, rows in order). `lists` gathers them.
#pragma once

#include <array>
#include <span>

namespace quarbel_solvers::gbode::tableau_data::sirk {

struct SirkLists {
  std::span<const double> c, a, bt, dense, a_inv, t, t_inv, gamma, lower;
};

"""


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "runtime/solvers/src/gbode/sirk_coefficients.hpp"
    parts = [HEADER, sirk3l(), sirk3(), sirk4lag()]
    parts.append("}  // namespace quarbel_solvers::gbode::tableau_data::sirk\n")
    with open(path, "w") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
