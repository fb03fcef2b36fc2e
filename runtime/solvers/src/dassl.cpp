#include <fmt/format.h>

#include <optional>
#include <quarbel_solvers/dassl.hpp>
#include <quarbel_solvers/format.hpp>
#include <quarbel_solvers/qbxlog.hpp>
#include <quarbel_solvers/simflags.hpp>

namespace quarbel_solvers::dassl {
namespace {

// DASKR's entries, numbered from 1.
constexpr std::size_t INFO_START = 1, INFO_MAX_STEP = 7, INFO_INITIAL_STEP = 8, INFO_MAX_ORDER = 9;
constexpr std::size_t RWORK_MAX_STEP = 2, RWORK_INITIAL_STEP = 3;
constexpr std::size_t IWORK_MAX_ORDER = 3, IWORK_STEPS_TAKEN = 11;

// IDID of a corrector that could not converge.
constexpr std::int32_t corrector_failed = -7;

template <class T>
T& at(std::span<T> a, std::size_t entry) {
  return a[entry - 1];
}

struct Settings {
  std::optional<std::int32_t> max_order;
  std::optional<double> max_step;
  std::optional<double> initial_step;
};

Settings settings_from_flags() {
  return simflags::with([](const simflags::SimFlags& f) {
    return Settings{f.maxIntegrationOrder,
                    f.maxStepSize ? f.maxStepSize : f.noEquidistantOutputTime, f.initialStepSize};
  });
}

}  // namespace

quarbel::Status limits(std::span<std::int32_t> info, std::span<double> rwork,
                       std::span<std::int32_t> iwork) {
  if (info.size() < INFO_MAX_ORDER || rwork.size() < RWORK_INITIAL_STEP ||
      iwork.size() < IWORK_MAX_ORDER)
    return quarbel::fail(fmt::format(
        "DASKR limits: INFO, RWORK and IWORK have {}, {} and {} entries, at least 9, 3 and 3 "
        "needed",
        info.size(), rwork.size(), iwork.size()));
  const Settings s = settings_from_flags();
  if (s.max_order) {
    at(info, INFO_MAX_ORDER) = 1;
    at(iwork, IWORK_MAX_ORDER) = *s.max_order;
  }
  if (s.max_step) {
    at(info, INFO_MAX_STEP) = 1;
    at(rwork, RWORK_MAX_STEP) = *s.max_step;
  }
  if (s.initial_step) {
    at(info, INFO_INITIAL_STEP) = 1;
    at(rwork, RWORK_INITIAL_STEP) = *s.initial_step;
  }
  return {};
}

quarbel::Status reset_initial_step(std::span<std::int32_t> info) {
  if (info.size() < INFO_INITIAL_STEP)
    return quarbel::fail(
        fmt::format("DASKR initial step: INFO has {} entries, at least 8 needed", info.size()));
  at(info, INFO_INITIAL_STEP) = settings_from_flags().initial_step ? 1 : 0;
  return {};
}

bool restart_first_step(std::int32_t idid, std::span<std::int32_t> info,
                        std::span<const double> rwork, std::span<const std::int32_t> iwork,
                        std::int32_t& attempts) {
  if (info.size() < INFO_INITIAL_STEP || rwork.size() < RWORK_INITIAL_STEP ||
      iwork.size() < IWORK_STEPS_TAKEN)
    return false;
  if (idid != corrector_failed || at(iwork, IWORK_STEPS_TAKEN) != 0 ||
      attempts >= max_first_step_restarts)
    return false;
  ++attempts;
  const double step = at(rwork, RWORK_INITIAL_STEP);
  if (qbxlog::active(LOG_DASSL))
    qbxlog::info(LOG_DASSL, false,
                 "The corrector could not converge on the first step. Restarting with initial "
                 "step size " +
                     format_g(step, 6) + ".");
  at(info, INFO_START) = 0;
  at(info, INFO_INITIAL_STEP) = 1;
  return true;
}

}  // namespace quarbel_solvers::dassl
