#include "mgh_problems.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace mgh {
namespace {

// Forward-mode dual number: value and one directional derivative.
struct Dual {
  double v = 0, d = 0;
  Dual() = default;
  Dual(double value) : v(value) {}  // NOLINT: constants mix freely
  Dual(double value, double deriv) : v(value), d(deriv) {}
};
inline Dual operator+(Dual a, Dual b) {
  return {a.v + b.v, a.d + b.d};
}
inline Dual operator-(Dual a, Dual b) {
  return {a.v - b.v, a.d - b.d};
}
inline Dual operator-(Dual a) {
  return {-a.v, -a.d};
}
inline Dual operator*(Dual a, Dual b) {
  return {a.v * b.v, a.d * b.v + a.v * b.d};
}
inline Dual operator/(Dual a, Dual b) {
  return {a.v / b.v, (a.d * b.v - a.v * b.d) / (b.v * b.v)};
}
inline Dual& operator+=(Dual& a, Dual b) {
  return a = a + b;
}
inline Dual& operator*=(Dual& a, Dual b) {
  return a = a * b;
}
inline bool operator<(Dual a, double b) {
  return a.v < b;
}
inline bool operator>(Dual a, double b) {
  return a.v > b;
}
inline Dual sqrt(Dual a) {
  double s = std::sqrt(a.v);
  return {s, a.d / (2 * s)};
}
inline Dual exp(Dual a) {
  double e = std::exp(a.v);
  return {e, a.d * e};
}
inline Dual cos(Dual a) {
  return {std::cos(a.v), -std::sin(a.v) * a.d};
}
inline Dual sin(Dual a) {
  return {std::sin(a.v), std::cos(a.v) * a.d};
}
inline Dual atan(Dual a) {
  return {std::atan(a.v), a.d / (1 + a.v * a.v)};
}
inline double value(double a) {
  return a;
}
inline double value(Dual a) {
  return a.v;
}
using std::atan, std::cos, std::exp, std::sin, std::sqrt;

template <class T>
void rosenbrock(std::size_t, const T* x, T* f) {
  f[0] = 1 - x[0];
  f[1] = 10 * (x[1] - x[0] * x[0]);
}

template <class T>
void powell_singular(std::size_t, const T* x, T* f) {
  f[0] = x[0] + 10 * x[1];
  f[1] = std::sqrt(5.0) * (x[2] - x[3]);
  T a = x[1] - 2 * x[2];
  f[2] = a * a;
  T b = x[0] - x[3];
  f[3] = std::sqrt(10.0) * b * b;
}

template <class T>
void powell_badly_scaled(std::size_t, const T* x, T* f) {
  f[0] = 1e4 * x[0] * x[1] - 1;
  f[1] = exp(-x[0]) + exp(-x[1]) - 1.0001;
}

template <class T>
void wood(std::size_t, const T* x, T* f) {
  T t1 = x[1] - x[0] * x[0];
  T t2 = x[3] - x[2] * x[2];
  f[0] = -200 * x[0] * t1 - (1 - x[0]);
  f[1] = 200 * t1 + 20.2 * (x[1] - 1) + 19.8 * (x[3] - 1);
  f[2] = -180 * x[2] * t2 - (1 - x[2]);
  f[3] = 180 * t2 + 20.2 * (x[3] - 1) + 19.8 * (x[1] - 1);
}

template <class T>
void helical_valley(std::size_t, const T* x, T* f) {
  const double tpi = 2 * std::numbers::pi;
  T theta;
  if (value(x[0]) > 0) {
    theta = atan(x[1] / x[0]) / tpi;
  } else if (value(x[0]) < 0) {
    theta = atan(x[1] / x[0]) / tpi + 0.5;
  } else {
    theta = T(value(x[1]) < 0 ? -0.25 : 0.25);
  }
  f[0] = 10 * (x[2] - 10 * theta);
  f[1] = 10 * (sqrt(x[0] * x[0] + x[1] * x[1]) - 1);
  f[2] = x[2];
}

// Gradient of the Watson least-squares function (29 residuals plus two), a square system.
template <class T>
void watson(std::size_t n, const T* x, T* f) {
  for (std::size_t k = 0; k < n; ++k) f[k] = 0;
  for (int i = 1; i <= 29; ++i) {
    double ti = i / 29.0;
    T sum1 = 0;
    double temp = 1;
    for (std::size_t j = 1; j < n; ++j) {
      sum1 += double(j) * temp * x[j];
      temp *= ti;
    }
    T sum2 = 0;
    temp = 1;
    for (std::size_t j = 0; j < n; ++j) {
      sum2 += temp * x[j];
      temp *= ti;
    }
    T temp1 = sum1 - sum2 * sum2 - 1;
    T temp2 = 2 * ti * sum2;
    temp = 1 / ti;
    for (std::size_t k = 0; k < n; ++k) {
      f[k] += temp * (double(k) - temp2) * temp1;
      temp *= ti;
    }
  }
  T temp = x[1] - x[0] * x[0] - 1;
  f[0] += x[0] * (1 - 2 * temp);
  f[1] += temp;
}

template <class T>
void chebyquad(std::size_t n, const T* x, T* f) {
  for (std::size_t k = 0; k < n; ++k) f[k] = 0;
  for (std::size_t j = 0; j < n; ++j) {
    T temp1 = 1;
    T temp2 = 2 * x[j] - 1;
    T temp = 2 * temp2;
    for (std::size_t i = 0; i < n; ++i) {
      f[i] += temp2;
      T ti = temp * temp2 - temp1;
      temp1 = temp2;
      temp2 = ti;
    }
  }
  double tk = 1.0 / double(n);
  int iev = -1;
  for (std::size_t k = 0; k < n; ++k) {
    f[k] = tk * f[k];
    if (iev > 0) {
      double kk = double(k + 1);
      f[k] += 1 / (kk * kk - 1);
    }
    iev = -iev;
  }
}

template <class T>
void brown_almost_linear(std::size_t n, const T* x, T* f) {
  T sum = -double(n + 1);
  T prod = 1;
  for (std::size_t j = 0; j < n; ++j) {
    sum += x[j];
    prod *= x[j];
  }
  for (std::size_t k = 0; k + 1 < n; ++k) f[k] = x[k] + sum;
  f[n - 1] = prod - 1;
}

template <class T>
void discrete_boundary_value(std::size_t n, const T* x, T* f) {
  double h = 1.0 / double(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    double tk = double(k + 1) * h;
    T temp = x[k] + tk + 1;
    T left = k > 0 ? x[k - 1] : T(0);
    T right = k + 1 < n ? x[k + 1] : T(0);
    f[k] = 2 * x[k] - left - right + temp * temp * temp * (h * h / 2);
  }
}

template <class T>
void discrete_integral_equation(std::size_t n, const T* x, T* f) {
  double h = 1.0 / double(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    double tk = double(k + 1) * h;
    T sum1 = 0, sum2 = 0;
    for (std::size_t j = 0; j <= k; ++j) {
      double tj = double(j + 1) * h;
      T temp = x[j] + tj + 1;
      sum1 += tj * (temp * temp * temp);
    }
    for (std::size_t j = k + 1; j < n; ++j) {
      double tj = double(j + 1) * h;
      T temp = x[j] + tj + 1;
      sum2 += (1 - tj) * (temp * temp * temp);
    }
    f[k] = x[k] + h * ((1 - tk) * sum1 + tk * sum2) / 2;
  }
}

template <class T>
void trigonometric(std::size_t n, const T* x, T* f) {
  T sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += cos(x[j]);
  for (std::size_t k = 0; k < n; ++k)
    f[k] = double(n) - sum + double(k + 1) * (1 - cos(x[k])) - sin(x[k]);
}

template <class T>
void variably_dimensioned(std::size_t n, const T* x, T* f) {
  T sum = 0;
  for (std::size_t j = 0; j < n; ++j) sum += double(j + 1) * (x[j] - 1);
  T temp = sum * (1 + 2 * sum * sum);
  for (std::size_t k = 0; k < n; ++k) f[k] = x[k] - 1 + double(k + 1) * temp;
}

template <class T>
void broyden_tridiagonal(std::size_t n, const T* x, T* f) {
  for (std::size_t k = 0; k < n; ++k) {
    T left = k > 0 ? x[k - 1] : T(0);
    T right = k + 1 < n ? x[k + 1] : T(0);
    f[k] = (3 - 2 * x[k]) * x[k] - left - 2 * right + 1;
  }
}

template <class T>
void broyden_banded(std::size_t n, const T* x, T* f) {
  const std::size_t ml = 5, mu = 1;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t k1 = k >= ml ? k - ml : 0;
    std::size_t k2 = std::min(k + mu, n - 1);
    T temp = 0;
    for (std::size_t j = k1; j <= k2; ++j)
      if (j != k) temp += x[j] * (1 + x[j]);
    f[k] = x[k] * (2 + 5 * x[k] * x[k]) + 1 - temp;
  }
}

template <void (*F)(std::size_t, const double*, double*),
          void (*FD)(std::size_t, const Dual*, Dual*)>
void jacobian(std::size_t n, const double* x, double* fjac) {
  std::vector<Dual> xd(n), fd(n);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) xd[i] = Dual(x[i], i == j ? 1.0 : 0.0);
    FD(n, xd.data(), fd.data());
    for (std::size_t i = 0; i < n; ++i) fjac[j * n + i] = fd[i].d;
  }
}

#define MGH_PROBLEM(fn) fn<double>, jacobian<fn<double>, fn<Dual>>

}  // namespace

std::vector<Problem> problems() {
  auto start = [](std::size_t n, auto gen) {
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = gen(j);
    return x;
  };
  auto t = [](std::size_t n) {
    return [n](std::size_t j) { return double(j + 1) / double(n + 1); };
  };
  auto bv = [](std::size_t n) {
    return [n](std::size_t j) {
      double tj = double(j + 1) / double(n + 1);
      return tj * (tj - 1);
    };
  };
  return {
      {"rosenbrock", 2, {-1.2, 1}, MGH_PROBLEM(rosenbrock)},
      {"powell_singular", 4, {3, -1, 0, 1}, MGH_PROBLEM(powell_singular)},
      {"powell_badly_scaled", 2, {0, 1}, MGH_PROBLEM(powell_badly_scaled)},
      {"wood", 4, {-3, -1, -3, -1}, MGH_PROBLEM(wood)},
      {"helical_valley", 3, {-1, 0, 0}, MGH_PROBLEM(helical_valley)},
      {"watson6", 6, start(6, [](std::size_t) { return 0.0; }), MGH_PROBLEM(watson)},
      {"watson9", 9, start(9, [](std::size_t) { return 0.0; }), MGH_PROBLEM(watson)},
      {"chebyquad5", 5, start(5, t(5)), MGH_PROBLEM(chebyquad)},
      {"chebyquad7", 7, start(7, t(7)), MGH_PROBLEM(chebyquad)},
      {"brown_almost_linear", 10, start(10, [](std::size_t) { return 0.5; }),
       MGH_PROBLEM(brown_almost_linear)},
      {"discrete_boundary_value", 10, start(10, bv(10)), MGH_PROBLEM(discrete_boundary_value)},
      {"discrete_integral_equation", 10, start(10, bv(10)),
       MGH_PROBLEM(discrete_integral_equation)},
      {"trigonometric", 10, start(10, [](std::size_t) { return 0.1; }), MGH_PROBLEM(trigonometric)},
      {"variably_dimensioned", 10, start(10, [](std::size_t j) { return 1 - double(j + 1) / 10; }),
       MGH_PROBLEM(variably_dimensioned)},
      {"broyden_tridiagonal", 10, start(10, [](std::size_t) { return -1.0; }),
       MGH_PROBLEM(broyden_tridiagonal)},
      {"broyden_banded", 10, start(10, [](std::size_t) { return -1.0; }),
       MGH_PROBLEM(broyden_banded)},
  };
}

}  // namespace mgh
