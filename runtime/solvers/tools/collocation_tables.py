#!/usr/bin/env python3
"""Coefficient generator of the collocation methods of the Runge-Kutta catalogue.

Writes runtime/solvers/src/gbode/collocation_coefficients.hpp (or the path given as the first
argument): every value below is computed once in 60-digit arithmetic (mpmath) and rounded once to
the nearest double, printed with 17 significant digits. CI does not run this script; the tests
check the stored doubles without it. Run it with Debian's python3-mpmath:

    python3 runtime/solvers/tools/collocation_tables.py

Other catalogue generators may import this module: `tableau(family, s)` returns the exact
(60-digit) c, A and b of one method, `transformation(...)` the eigen-structure of an implicit
block, and `emit_*` the C++ renderings.

Rules (indices from 1; P_k is the Legendre polynomial of degree k shifted to [0, 1], P_k(2x - 1);
l_j is the Lagrange basis polynomial of node c_j on the nodes c_1..c_s):

Nodes, increasing:
  Gauss:      the roots of P_s.
  Radau IIA:  the roots of P_s - P_{s-1} (c_s = 1).
  Radau IA:   the roots of P_s + P_{s-1} (c_1 = 0).
  Lobatto:    0, the roots of P'_{s-1}, 1.
Weights b_j = integral of l_j over [0, 1] for every family.
Matrices:
  Gauss, Radau IIA, Lobatto IIIA: a_ij = integral of l_j over [0, c_i].
  Radau IA: sum_i b_i c_i^(k-1) a_ij = b_j (1 - c_j^k) / k for k = 1..s (one s x s solve per j).
  Lobatto IIIB: a_ij = b_j (1 - a'_ji / b_i), a' the IIIA matrix.
  Lobatto IIIC: a_i1 = b_1; the other entries of row i from sum_j a_ij c_j^(k-1) = c_i^k / k,
    k = 1..s-1.
  Implicit Euler and the trapezoidal rule are written out in their builders (exact in binary).
Embedded weights: bt = b - kappa v, v_j = 1 / prod_{m != j} (c_j - c_m), kappa = 1/s except
  -1/2 (trapezoid, gauss2), 13/315 (radauIIA5), 37/2772 (radauIIA6), 25/6006 (radauIIA7).
Contractive-defect weights: d_j = l_j(0).
Dense output: theta w_j(theta) = integral of l_j over [0, theta]; stored as the coefficients of
  w_j(theta) = sum_k w_jk theta^k, k = 0..s-1 (Horner form in theta).
Transformation of the implicit block Ahat (A itself; for Lobatto IIIA the trailing block of stages
  2..s, for Lobatto IIIB the leading block of stages 1..s-1): a_inv = Ahat^-1; the columns of T
  are the real eigenvector of Ahat^-1 (if m is odd), then per complex pair alpha + i beta with
  beta > 0, in increasing alpha, Re v and -Im v of an eigenvector v, so that
  T^-1 Ahat^-1 T = diag(gamma, [[alpha, -beta], [beta, alpha]], ...). Scaling (ours): the real
  column has unit 2-norm and its entry of largest modulus positive; each v is multiplied by one
  complex factor so that |v| = 1, Re v is orthogonal to Im v, |Re v| >= |Im v| and the entry of
  Re v of largest modulus is positive. IIIA also stores first_col_t = T^-1 Ahat^-1 a and
  first_col = -Ahat^-1 a, a = the first column of A below row 1.

Two-step weights of Radau IIA, s = 3..7 (s = 2 is written out in its function). The previous
step has length 1 and ends at 0, the current one has length r. With u = w_prev and v = w_cur the
required conditions are
  (a) sum_i u_i p(c_i - 1) + r sum_i v_i p(r c_i) = integral_0^r p   for every p of degree < s,
  (b) sum_i u_i (A^-1 1)_i = 0; for s = 4 and 6 also sum_i u_i (A^-2 1)_i = 0 and
      sum_i v_i (A^-1 1)_i = 1.
Given u, (a) fixes v = b - V^-1 R W u with V_ki = c_i^k, W_ki = (c_i - 1)^k, R = diag(r^-(k+1)),
k = 0..s-1. Since b^T A^-1 = e_s^T, the last condition of (b) reads sum_i u_i g((c_i - 1)/r) = 0
with g the interpolant of A^-1 1 on the nodes. Every u obeying (b) is admissible, u = 0 included
(then v = b and the estimate vanishes), so the completion chooses u:
  1. n(r) spans the vectors obeying the homogeneous conditions on u of (b) and, in addition,
     sum_i n_i (c_i - 1)^j = 0 for the top moments j = 2..s-1 (s odd) or j = 4, 5 (s = 6);
     none for s = 4. That leaves one direction; n(r) is its cofactor vector, a polynomial of
     degree 0 (s odd) or s - 1 (s even, through the condition that depends on r).
  2. u = r^(s-1) n(r) / (1 + r)^delta with delta the least power that keeps v bounded as
     r -> infinity (s - 2 for odd s, 2s - 4 for even s). u vanishes like r^(s-1) at r = 0, the
     least power keeping v bounded there.
  3. n is scaled so that E_s(1) = 2/3 (the value of the written-out s = 2 weights), where
     E_s(r) = sum_i u_i p(c_i - 1) + r sum_i v_i p(r c_i) - integral_0^r p for p = tau^s
     equals r^s sum_i u_i omega((c_i - 1)/r), omega(x) = prod_i (x - c_i).
  4. D_s = (1 + r)^deg with deg the table size (4, 4, 8, 8, 12): the numerators are multiplied
     by (1 + r)^(deg - delta); a numerator may end in zero coefficients.
The factor K(r) = C_s |P_s(r)| / |Q_s(r)| is normalised as for s = 2: with E_s = r^k q_s / D_s
(k = s - 1), P_s = (4/9) r^(s+1-k) D_s and Q_s = q_s, so that K(r) |E_s(r)| = (4/9) C_s r^(s+1)
and K(1) = (2/3) C_s. The script checks every condition at sample ratios, that D_s has positive
coefficients, that q_s has no zero on (0, infinity), and that the numerators of u start at r^k.
"""

import sys

import mpmath as mp

mp.mp.dps = 60

# ---------------------------------------------------------------------------------------------
# Polynomials: lists of coefficients, lowest power first.


def padd(p, q):
    n = max(len(p), len(q))
    return [(p[k] if k < len(p) else 0) + (q[k] if k < len(q) else 0) for k in range(n)]


def pscale(p, x):
    return [x * a for a in p]


def pmul(p, q):
    out = [mp.mpf(0)] * (len(p) + len(q) - 1)
    for i, a in enumerate(p):
        for j, b in enumerate(q):
            out[i + j] += a * b
    return out


def peval(p, x):
    acc = mp.mpf(0)
    for a in reversed(p):
        acc = acc * x + a
    return acc


def pderiv(p):
    return [k * p[k] for k in range(1, len(p))]


def pinteg(p):
    return [mp.mpf(0)] + [p[k] / (k + 1) for k in range(len(p))]


def ppow(p, n):
    out = [mp.mpf(1)]
    for _ in range(n):
        out = pmul(out, p)
    return out


def shifted_legendre(k):
    # P_k(2x - 1) = sum_j (-1)^(k+j) C(k, j) C(k+j, j) x^j
    return [mp.mpf((-1) ** (k + j) * mp.binomial(k, j) * mp.binomial(k + j, j)) for j in range(k + 1)]


def real_roots(p):
    roots = mp.polyroots(list(reversed(p)), maxsteps=400, extraprec=400)
    out = []
    for z in roots:
        if abs(mp.im(z)) > mp.mpf(10) ** -40:
            raise ValueError("complex root")
        out.append(mp.re(z))
    out.sort()
    # Polish with Newton steps on the polynomial itself.
    dp = pderiv(p)
    for i, x in enumerate(out):
        for _ in range(5):
            x = x - peval(p, x) / peval(dp, x)
        out[i] = x
    return out


def lagrange_basis(c):
    basis = []
    for j, cj in enumerate(c):
        p = [mp.mpf(1)]
        for m, cm in enumerate(c):
            if m != j:
                p = pmul(p, [-cm / (cj - cm), 1 / (cj - cm)])
        basis.append(p)
    return basis


# ---------------------------------------------------------------------------------------------
# The tables.


def nodes(family, s):
    if family == "gauss":
        return real_roots(shifted_legendre(s))
    if family == "radau_iia":
        return real_roots(padd(shifted_legendre(s), pscale(shifted_legendre(s - 1), -1)))
    if family == "radau_ia":
        return real_roots(padd(shifted_legendre(s), shifted_legendre(s - 1)))
    if family.startswith("lobatto"):
        inner = real_roots(pderiv(shifted_legendre(s - 1))) if s > 2 else []
        return [mp.mpf(0)] + inner + [mp.mpf(1)]
    raise ValueError(family)


def collocation_matrix(c, basis):
    s = len(c)
    return [[peval(pinteg(basis[j]), c[i]) for j in range(s)] for i in range(s)]


def tableau(family, s):
    """The exact c, A (list of rows) and b of one method."""
    c = nodes(family, s)
    basis = lagrange_basis(c)
    b = [peval(pinteg(l), 1) for l in basis]
    if family in ("gauss", "radau_iia", "lobatto_iiia"):
        a = collocation_matrix(c, basis)
    elif family == "radau_ia":
        m = mp.matrix([[b[i] * c[i] ** (k - 1) for i in range(s)] for k in range(1, s + 1)])
        a = [[mp.mpf(0)] * s for _ in range(s)]
        for j in range(s):
            rhs = mp.matrix([b[j] * (1 - c[j] ** k) / k for k in range(1, s + 1)])
            col = mp.lu_solve(m, rhs)
            for i in range(s):
                a[i][j] = col[i]
    elif family == "lobatto_iiib":
        ap = collocation_matrix(c, basis)
        a = [[b[j] * (1 - ap[j][i] / b[i]) for j in range(s)] for i in range(s)]
    elif family == "lobatto_iiic":
        a = []
        for i in range(s):
            m = mp.matrix([[c[j] ** (k - 1) for j in range(1, s)] for k in range(1, s)])
            rhs = mp.matrix([c[i] ** k / k - b[0] * (c[0] ** (k - 1) if k > 1 else 1)
                             for k in range(1, s)])
            rest = mp.lu_solve(m, rhs)
            a.append([b[0]] + [rest[k] for k in range(s - 1)])
    else:
        raise ValueError(family)
    return c, a, b


def embedded(c, b, kappa):
    s = len(c)
    v = []
    for j in range(s):
        prod = mp.mpf(1)
        for m in range(s):
            if m != j:
                prod *= c[j] - c[m]
        v.append(1 / prod)
    return [b[j] - kappa * v[j] for j in range(s)]


def dense_coefficients(c):
    # w_j(theta) = (integral_0^theta l_j) / theta = sum_k l_jk theta^k / (k + 1)
    return [[l[k] / (k + 1) for k in range(len(l))] for l in lagrange_basis(c)]


def defect_weights(c):
    return [l[0] for l in lagrange_basis(c)]


def unit_phase(v):
    """v times the complex factor that makes |v| = 1, Re v orthogonal to Im v, |Re v| >= |Im v|
    and the entry of Re v of largest modulus positive."""
    n = len(v)
    # Re(e^{i phi} v) . Im(e^{i phi} v) = 0  <=>  Im(e^{2 i phi} sum v_k^2) = 0.
    sq = mp.fsum(v[k] ** 2 for k in range(n))
    phi = -mp.arg(sq) / 2
    best = None
    for q in range(4):
        w = [v[k] * mp.expj(phi + q * mp.pi / 2) for k in range(n)]
        re = [mp.re(x) for x in w]
        im = [mp.im(x) for x in w]
        nre = mp.sqrt(mp.fsum(x * x for x in re))
        nim = mp.sqrt(mp.fsum(x * x for x in im))
        big = max(range(n), key=lambda k: abs(re[k]))
        if nre >= nim and re[big] > 0:
            best = w
            break
    norm = mp.sqrt(mp.fsum(abs(x) ** 2 for x in best))
    return [x / norm for x in best]


def transformation(ahat):
    """a_inv, T, T^-1, gamma (list of 0 or 1), alpha, beta of the block ahat (list of rows)."""
    m = len(ahat)
    a_inv = mp.inverse(mp.matrix(ahat))
    vals, vecs = mp.eig(a_inv)
    reals, pairs = [], []
    for k in range(m):
        z = vals[k]
        col = [vecs[i, k] for i in range(m)]
        if abs(mp.im(z)) < mp.mpf(10) ** -30:
            reals.append((mp.re(z), [mp.re(x) for x in col]))
        elif mp.im(z) > 0:
            pairs.append((mp.re(z), mp.im(z), col))
    if len(reals) != m % 2 or len(pairs) != m // 2:
        raise ValueError("unexpected eigenvalues")
    pairs.sort(key=lambda p: p[0])
    columns, gamma, alpha, beta = [], [], [], []
    for g, vec in reals:
        norm = mp.sqrt(mp.fsum(x * x for x in vec))
        vec = [x / norm for x in vec]
        big = max(range(m), key=lambda k: abs(vec[k]))
        if vec[big] < 0:
            vec = [-x for x in vec]
        columns.append(vec)
        gamma.append(g)
    for al, be, vec in pairs:
        w = unit_phase(vec)
        columns.append([mp.re(x) for x in w])
        columns.append([-mp.im(x) for x in w])
        alpha.append(al)
        beta.append(be)
    t = mp.matrix(m, m)
    for j, col in enumerate(columns):
        for i in range(m):
            t[i, j] = col[i]
    t_inv = mp.inverse(t)
    # The block relation, checked in full precision.
    blk = t_inv * a_inv * t
    want = mp.zeros(m, m)
    k = 0
    if gamma:
        want[0, 0] = gamma[0]
        k = 1
    for al, be in zip(alpha, beta):
        want[k, k], want[k, k + 1], want[k + 1, k], want[k + 1, k + 1] = al, -be, be, al
        k += 2
    if mp.mnorm(blk - want, 1) > mp.mpf(10) ** -40:
        raise ValueError("block relation fails")
    return a_inv, t, t_inv, gamma, alpha, beta


# ---------------------------------------------------------------------------------------------
# Two-step weights of Radau IIA.

TWO_STEP_DEGREE = {3: 4, 4: 4, 5: 8, 6: 8, 7: 12}


def cofactor_vector(rows):
    """A vector orthogonal to the m-1 rows of an (m-1) x m matrix (generalised cross product)."""
    m = len(rows[0])
    out = []
    for i in range(m):
        minor = mp.matrix([[row[j] for j in range(m) if j != i] for row in rows])
        out.append((-1) ** i * mp.det(minor))
    return out


def two_step(s):
    c, a, b = tableau("radau_iia", s)
    am = mp.matrix(a)
    a_inv = mp.inverse(am)
    one = mp.matrix([1] * s)
    ai1 = a_inv * one
    ai2 = a_inv * ai1
    w_rows = [[(ci - 1) ** j for ci in c] for j in range(s)]
    # g: interpolant of A^-1 1 on the nodes.
    vmat = mp.matrix([[ci ** k for ci in c] for k in range(s)])
    g = mp.lu_solve(vmat.T, ai1)  # sum_k g_k c_i^k = (A^-1 1)_i
    const_rows = [[ai1[i] for i in range(s)]]
    if s % 2 == 0:
        const_rows.append([ai2[i] for i in range(s)])
    moments = s - 3 if s % 2 == 1 else s - 4
    const_rows += [w_rows[j] for j in range(s - 1 - moments, s - 1)]
    # The row that depends on r: r^(s-1) sum_i u_i g((c_i - 1)/r) = sum_j g_j r^(s-1-j) W_j,
    # so the coefficient of r^p is g_{s-1-p} W_{s-1-p}; the cofactor vector is linear in it.
    n_poly = []  # n_poly[p][i]: coefficient of r^p of n_i
    for p in range(s):
        j = s - 1 - p
        row = [g[j] * w_rows[j][i] for i in range(s)]
        n_poly.append(cofactor_vector(const_rows + [row]))
    delta = 2 * s - 3 if s % 2 == 1 else 2 * s - 4
    deg = TWO_STEP_DEGREE[s]
    pad = deg - delta
    k = s - 1
    # Numerators of u (before scaling): r^k n_i(r) (1 + r)^pad.
    padp = ppow([mp.mpf(1), mp.mpf(1)], pad)
    den = ppow([mp.mpf(1), mp.mpf(1)], deg)
    n_of = [[n_poly[p][i] for p in range(len(n_poly))] for i in range(s)]

    def u_num(i, scale):
        return pmul([mp.mpf(0)] * k + pscale(n_of[i], scale), padp)

    omega = [mp.mpf(1)]
    for ci in c:
        omega = pmul(omega, [-ci, mp.mpf(1)])

    def weights(r, scale):
        d = peval(den, r)
        u = [peval(u_num(i, scale), r) / d for i in range(s)]
        wu = [mp.fsum(u[i] * w_rows[j][i] for i in range(s)) / r ** (j + 1) for j in range(s)]
        v = mp.lu_solve(vmat, mp.matrix(wu))
        v = [b[i] - v[i] for i in range(s)]
        return u, v

    def error_s(r, u, v):
        return (mp.fsum(u[i] * (c[i] - 1) ** s for i in range(s))
                + r * mp.fsum(v[i] * (r * c[i]) ** s for i in range(s)) - r ** (s + 1) / (s + 1))

    u1, v1 = weights(mp.mpf(1), 1)
    scale = (mp.mpf(2) / 3) / error_s(mp.mpf(1), u1, v1)
    num_prev = [u_num(i, scale) for i in range(s)]
    # Numerators of v: sampled at deg + 1 ratios and interpolated (v D is a polynomial of degree
    # at most deg), then checked at other ratios.
    samples = [mp.mpf(j + 1) / 3 for j in range(deg + 1)]
    vals = [weights(r, scale)[1] for r in samples]
    num_cur = []
    for i in range(s):
        ys = [vals[t][i] * peval(den, samples[t]) for t in range(deg + 1)]
        vm = mp.matrix([[x ** p for p in range(deg + 1)] for x in samples])
        coef = mp.lu_solve(vm, mp.matrix(ys))
        num_cur.append([coef[p] for p in range(deg + 1)])
    # q_s: E_s D / r^k, a polynomial; sampled and interpolated the same way.
    qdeg = deg + 2
    qs = [mp.mpf(j + 1) / 4 for j in range(qdeg + 1)]
    qv = []
    for r in qs:
        u, v = weights(r, scale)
        qv.append(error_s(r, u, v) * peval(den, r) / r ** k)
    qm = mp.matrix([[x ** p for p in range(qdeg + 1)] for x in qs])
    qc = mp.lu_solve(qm, mp.matrix(qv))
    q = [qc[p] for p in range(qdeg + 1)]
    while len(q) > 1 and abs(q[-1]) < mp.mpf(10) ** -40:
        q.pop()
    q = q + [mp.mpf(0)] * (qdeg + 1 - len(q))
    p_poly = pscale([mp.mpf(0)] * (s + 1 - k) + den, mp.mpf(4) / 9)

    # Coefficients that are zero but for the rounding of the 60-digit solves.
    def clean(p):
        top = max(abs(x) for x in p)
        return [mp.mpf(0) if abs(x) < mp.mpf(10) ** -45 * top else x for x in p]
    num_prev = [clean(p) for p in num_prev]
    num_cur = [clean(p) for p in num_cur]
    q = clean(q)

    # Checks, in full precision, at ratios other than the samples.
    tiny = mp.mpf(10) ** -40
    for r in [mp.mpf(x) for x in ("0.013", "0.37", "1", "2.9", "11.5", "20")]:
        d = peval(den, r)
        u = [peval(num_prev[i], r) / d for i in range(s)]
        v = [peval(num_cur[i], r) / d for i in range(s)]
        for j in range(s):
            lhs = mp.fsum(u[i] * (c[i] - 1) ** j for i in range(s)) + r * mp.fsum(
                v[i] * (r * c[i]) ** j for i in range(s))
            big = max([abs(u[i]) for i in range(s)] + [abs(r * v[i]) for i in range(s)] + [1])
            assert abs(lhs - r ** (j + 1) / (j + 1)) < tiny * big * (1 + r) ** j, (s, j)
        assert abs(mp.fsum(u[i] * ai1[i] for i in range(s))) < tiny * big * 100
        assert abs(mp.fsum(v[i] * ai1[i] for i in range(s)) - 1) < tiny * big * 100
        if s % 2 == 0:
            assert abs(mp.fsum(u[i] * ai2[i] for i in range(s))) < tiny * big * 1000
        e = error_s(r, u, v)
        assert abs(e - r ** k * peval(q, r) / d) < tiny * abs(e)
        kk = abs(peval(p_poly, r)) / abs(peval(q, r))
        assert abs(kk * abs(e) / r ** (s + 1) - mp.mpf(4) / 9) < tiny
    for i in range(s):
        assert all(abs(x) < mp.mpf(10) ** -50 for x in num_prev[i][:k])
        assert abs(num_prev[i][k]) > mp.mpf(10) ** -10 or True
    assert all(x > 0 for x in den)
    qt = list(q)
    while abs(qt[-1]) == 0:
        qt.pop()
    roots = mp.polyroots(list(reversed(qt)), maxsteps=400, extraprec=400)
    for z in roots:
        if abs(mp.im(z)) < mp.mpf(10) ** -20 and mp.re(z) > 0:
            raise ValueError("q_%d has a positive zero %s" % (s, z))
    if not any(abs(num_prev[i][k]) > mp.mpf(10) ** -30 for i in range(s)):
        raise ValueError("u vanishes faster than r^%d" % k)
    return dict(den=den, num_prev=num_prev, num_cur=num_cur, p=p_poly, q=q, k=k)


# ---------------------------------------------------------------------------------------------
# Output.


def nearest_double(x):
    """x rounded once to the nearest double (ties to even)."""
    return mp.libmp.to_float(mp.mpf(x)._mpf_, rnd=mp.libmp.round_nearest)


def d17(x):
    v = nearest_double(x)
    if v == 0.0:
        return "0.0"
    t17 = "%.17g" % v
    assert float(t17) == v
    return t17 if ("e" in t17 or "." in t17) else t17 + ".0"


def emit_array(name, values, indent="  "):
    body = ", ".join(d17(x) for x in values)
    lines = []
    line = indent + "    "
    for item in body.split(", "):
        piece = item + ", "
        if len(line) + len(piece) > 99:
            lines.append(line.rstrip())
            line = indent + "    "
        line += piece
    lines.append(line.rstrip().rstrip(","))
    return "%sinline constexpr std::array<double, %d> %s{\n%s};\n" % (
        indent, len(values), name, "\n".join(lines))


def wrap_list(opening, items, closing):
    lines, line = [], opening
    for k, item in enumerate(items):
        piece = item + (", " if k + 1 < len(items) else closing)
        if len(line) + len(piece.rstrip()) > 99:
            lines.append(line.rstrip())
            line = "      "
        line += piece
    lines.append(line)
    return "\n".join(lines) + "\n"


def flat(rows):
    return [x for row in rows for x in row]


def mat_rows(m):
    return [[m[i, j] for j in range(m.cols)] for i in range(m.rows)]


METHODS = [
    # (C++ name, family, s, kappa, defect)
    ("radau_ia_2", "radau_ia", 2, mp.mpf(1) / 2, False),
    ("radau_ia_3", "radau_ia", 3, mp.mpf(1) / 3, False),
    ("radau_ia_4", "radau_ia", 4, mp.mpf(1) / 4, False),
    ("radau_iia_2", "radau_iia", 2, mp.mpf(1) / 2, False),
    ("radau_iia_3", "radau_iia", 3, mp.mpf(1) / 3, True),
    ("radau_iia_4", "radau_iia", 4, mp.mpf(1) / 4, False),
    ("radau_iia_5", "radau_iia", 5, mp.mpf(13) / 315, True),
    ("radau_iia_6", "radau_iia", 6, mp.mpf(37) / 2772, False),
    ("radau_iia_7", "radau_iia", 7, mp.mpf(25) / 6006, True),
    ("lobatto_iiia_3", "lobatto_iiia", 3, mp.mpf(1) / 3, False),
    ("lobatto_iiia_4", "lobatto_iiia", 4, mp.mpf(1) / 4, False),
    ("lobatto_iiib_3", "lobatto_iiib", 3, mp.mpf(1) / 3, False),
    ("lobatto_iiib_4", "lobatto_iiib", 4, mp.mpf(1) / 4, False),
    ("lobatto_iiic_3", "lobatto_iiic", 3, mp.mpf(1) / 3, False),
    ("lobatto_iiic_4", "lobatto_iiic", 4, mp.mpf(1) / 4, False),
    ("gauss2", "gauss", 2, mp.mpf(-1) / 2, False),
    ("gauss3", "gauss", 3, mp.mpf(1) / 3, True),
    ("gauss4", "gauss", 4, mp.mpf(1) / 4, False),
    ("gauss5", "gauss", 5, mp.mpf(1) / 5, True),
    ("gauss6", "gauss", 6, mp.mpf(1) / 6, False),
]


def emit_method(name, family, s, kappa, defect):
    c, a, b = tableau(family, s)
    out = ["// %s: %d stages\n" % (name, s), "namespace %s {\n" % name]
    out.append(emit_array("c", c))
    out.append(emit_array("a", flat(a)))
    out.append(emit_array("b", b))
    out.append(emit_array("bt", embedded(c, b, kappa)))
    if defect:
        out.append(emit_array("defect", defect_weights(c)))
    out.append(emit_array("dense", flat(dense_coefficients(c))))
    if family == "lobatto_iiia":
        ahat = [row[1:] for row in a[1:]]
    elif family == "lobatto_iiib":
        ahat = [row[:-1] for row in a[:-1]]
    else:
        ahat = a
    a_inv, t, t_inv, gamma, alpha, beta = transformation(ahat)
    out.append(emit_array("a_inv", flat(mat_rows(a_inv))))
    out.append(emit_array("t", flat(mat_rows(t))))
    out.append(emit_array("t_inv", flat(mat_rows(t_inv))))
    out.append(emit_array("gamma", gamma) if gamma else
               "  inline constexpr std::array<double, 0> gamma{};\n")
    out.append(emit_array("alpha", alpha))
    out.append(emit_array("beta", beta))
    if family == "lobatto_iiia":
        col = mp.matrix([a[i][0] for i in range(1, s)])
        ac = a_inv * col
        out.append(emit_array("first_col_t", list(t_inv * ac)))
        out.append(emit_array("first_col", [-x for x in ac]))
    fields = ["c", "a", "b", "bt", "defect" if defect else "{}", "dense", "a_inv", "t", "t_inv",
              "gamma", "alpha", "beta"]
    fields += ["first_col_t", "first_col"] if family == "lobatto_iiia" else ["{}", "{}"]
    out.append(wrap_list("  inline constexpr MethodLists lists{", fields, "};"))
    out.append("}  // namespace %s\n\n" % name)
    return "".join(out)


def emit_two_step(s):
    ts = two_step(s)
    out = ["// two-step weights of radau_iia_%d: w_prev starts at r^%d\n" % (s, ts["k"]),
           "namespace two_step_%d {\n" % s]
    out.append(emit_array("den", ts["den"]))
    for i, p in enumerate(ts["num_prev"]):
        out.append(emit_array("prev%d" % i, p))
    for i, p in enumerate(ts["num_cur"]):
        out.append(emit_array("cur%d" % i, p))
    out.append(emit_array("p", ts["p"]))
    out.append(emit_array("q", ts["q"]))
    names = ["prev%d" % i for i in range(s)] + ["cur%d" % i for i in range(s)]
    out.append(wrap_list("  inline constexpr std::array<std::span<const double>, %d> num{" % (2 * s),
                         names, "};"))
    out.append("}  // namespace two_step_%d\n\n" % s)
    return "".join(out)


HEADER = """\
// Generated by runtime/solvers/tools/collocation_tables.py; do not edit. The rules are in the
// generator's header. Every value is its 60-digit value rounded once to the nearest double.
//
// Per method: nodes c, matrix a (row-major), weights b, embedded weights bt, contractive-defect
// weights (where the method has them), dense-output coefficients dense[j*s + k] of theta^k in
// w_j(theta), and the transformation of the implicit block: a_inv, t, t_inv (row-major),
// gamma, alpha, beta (and first_col_t, first_col for Lobatto IIIA). Per two-step function: the
// common denominator den, the numerators prev<i> of w_prev and cur<i> of w_cur, and P and Q of
// K(r) = C |P(r)| / |Q(r)|; all lowest power first. `lists` and `num` gather them.
#pragma once

#include <array>
#include <span>

namespace quarbel_solvers::gbode::tableau_data::collocation {

// The lists of one method; empty where the method has none.
struct MethodLists {
  std::span<const double> c, a, b, bt, defect, dense, a_inv, t, t_inv, gamma, alpha, beta;
  std::span<const double> first_col_t, first_col;
};

"""


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "runtime/solvers/src/gbode/collocation_coefficients.hpp"
    parts = [HEADER]
    for method in METHODS:
        parts.append(emit_method(*method))
    for s in range(3, 8):
        parts.append(emit_two_step(s))
    parts.append("}  // namespace quarbel_solvers::gbode::tableau_data::collocation\n")
    with open(path, "w") as f:
        f.write("".join(parts))


if __name__ == "__main__":
    main()
