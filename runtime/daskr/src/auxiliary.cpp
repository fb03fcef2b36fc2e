/*
 * Builds the solver's messages as text and passes them to the installed hook or to standard
 * output. xerrwd tests MESFLG first, so with messages off no text is built and no hook runs, and
 * it loads PRINT_HOOK afresh for each message it shows. The level test stands outside that check,
 * so a level 2 call ends the process whether or not its message was shown.
 */
#include "daskr/auxiliary.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace daskr::auxiliary {

std::atomic<PrintHook> PRINT_HOOK{nullptr};
std::atomic<int32_t> MESFLG{1};

std::string fmt_e21_13(double value) {
  std::string body;
  if (std::isnan(value)) {
    body = "NaNE+00";
  } else if (std::isinf(value)) {
    body = value < 0 ? "-infE+00" : "infE+00";
  } else {
    // glibc's %E rounds correctly and writes the exponent with sign and at least two digits,
    // which is the layout wanted here.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.13E", value);
    body = buf;
  }
  // 1.0 prints as 19 characters and gets two blanks in front; a negative value with a three-digit
  // exponent, such as -1.0000000000000E+100, fills all 21 and gets none.
  if (body.size() < 21) body.insert(0, 21 - body.size(), ' ');
  return body;
}

std::string xerrwd_text(std::string_view msg, int32_t ni, int32_t i1, int32_t i2, int32_t nr,
                        double r1, double r2) {
  std::string text(msg);
  text += '\n';
  if (ni == 1) {
    text += "      In above message,  I1 = " + std::to_string(i1) + "\n";
  } else if (ni == 2) {
    text += "      In above message,  I1 = " + std::to_string(i1) + "   I2 = " +
            std::to_string(i2) + "\n";
  }
  if (nr == 1) {
    text += "      In above message,  R1 = " + fmt_e21_13(r1) + "\n";
  } else if (nr == 2) {
    text += "      In above,  R1 = " + fmt_e21_13(r1) + "   R2 = " + fmt_e21_13(r2) + "\n";
  }
  return text;
}

void xerrwd(std::string_view msg, int32_t /*nerr*/, int32_t level, int32_t ni, int32_t i1,
            int32_t i2, int32_t nr, double r1, double r2) {
  if (MESFLG.load(std::memory_order_relaxed) != 0) {
    std::string text = xerrwd_text(msg, ni, i1, i2, nr, r1, r2);
    if (PrintHook hook = PRINT_HOOK.load(std::memory_order_acquire)) {
      hook(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
  }
  if (level == 2) {
    // A fatal solver state must not read as success to whoever started the process.
    std::fflush(stdout);
    std::exit(1);
  }
}

int32_t xsetf(int32_t mflag) {
  if (mflag == 0 || mflag == 1) return MESFLG.exchange(mflag);
  return MESFLG.load();
}

// The release store pairs with the acquire load in xerrwd: what the installing thread wrote before
// this call is visible to the hook when another thread runs it.
void set_print_hook(PrintHook hook) { PRINT_HOOK.store(hook, std::memory_order_release); }

}  // namespace daskr::auxiliary
