// Small helpers shared by the DASKR tests: a run that owns its arrays, and a capture of the
// solver's messages.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daskr/auxiliary.hpp"
#include "daskr/solver.hpp"

namespace daskr_test {

using namespace daskr::solver;

// One integration: the option, tolerance and work arrays with generous default lengths. The
// context pointer reaches the callbacks through rpar.
struct DaeRun {
  int32_t neq;
  int32_t nrt = 0;
  std::vector<int32_t> info = std::vector<int32_t>(20, 0);
  std::vector<double> rtol, atol, y, yp, rwork;
  std::vector<int32_t> iwork, jroot;
  double t = 0.0;
  int32_t idid = 0;
  ResFn res = nullptr;
  JacdFn jacd = dummy_jacd;
  JackFn jack = dummy_jack;
  PsolFn psol = dummy_psol;
  RtFn rt = dummy_rt;
  void* ctx = nullptr;
  int32_t lrw, liw;

  DaeRun(int32_t n, ResFn f, double rtol_value = 1e-6, double atol_value = 1e-8,
      int32_t lrw_ = 0, int32_t liw_ = 0)
      : neq(n), rtol(n > 0 ? n : 1, rtol_value), atol(n > 0 ? n : 1, atol_value),
        y(n > 0 ? n : 1, 0.0), yp(n > 0 ? n : 1, 0.0), res(f) {
    lrw = lrw_ ? lrw_ : 60 + 9 * (neq > 0 ? neq : 1) + neq * neq + 3 * 8 + 64;
    liw = liw_ ? liw_ : 40 + 3 * (neq > 0 ? neq : 1) + 8;
    rwork.assign(lrw, 0.0);
    iwork.assign(liw, 0);
    jroot.assign(8, 0);
  }

  int32_t call(double tout) {
    ddaskr(res, neq, &t, y.data(), yp.data(), &tout, info.data(), rtol.data(), atol.data(), &idid,
           rwork.data(), lrw, iwork.data(), liw, reinterpret_cast<double*>(ctx), nullptr, jacd,
           jack, psol, rt, nrt, jroot.data());
    return idid;
  }
  int32_t& iw(int pos) { return iwork[pos - 1]; }
  double& rw(int pos) { return rwork[pos - 1]; }
  int32_t steps() { return iw(11); }
  int32_t residuals() { return iw(12); }
  int32_t jacobians() { return iw(13); }
  // The root finder's resolution at the current TN and step size psi(1) (RWORK(39)).
  double hminr() { return (std::fabs(rw(4)) + std::fabs(rw(39))) * 100 * 2.220446049250313e-16; }
};

template <class T>
T& context(double* rpar) {
  return *reinterpret_cast<T*>(rpar);
}

// Captures the solver's messages for the lifetime of the object.
class MessageCapture {
 public:
  MessageCapture() {
    text().clear();
    daskr::auxiliary::set_print_hook(&MessageCapture::hook);
    daskr::auxiliary::xsetf(1);
  }
  ~MessageCapture() { daskr::auxiliary::set_print_hook(nullptr); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;
  const std::string& messages() const { return text(); }
  void clear() { text().clear(); }

 private:
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void hook(std::string_view s) { text() += s; }
};

}  // namespace daskr_test
