#include "quarbel_solvers/gbode/conf.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <utility>

#include "quarbel_solvers/gbode/nls_hook.hpp"
#include "quarbel_solvers/qbxlog.hpp"

namespace quarbel_solvers::gbode {

namespace {

// Every name table lists its values in value order, so that a value indexes its own entry.
template <class E>
constexpr bool in_value_order() {
  const auto& choices = conf::Names<E>::choices;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (static_cast<std::size_t>(choices[i].code) != i) return false;
  }
  return true;
}
static_assert(in_value_order<GbMethod>());
static_assert(in_value_order<NlsMethod>());
static_assert(in_value_order<CtrlMethod>());
static_assert(in_value_order<Interpolation>());
static_assert(in_value_order<ErrMethod>());

static_assert(static_cast<int>(NlsMethod::newton) == nls_hook::NEWTON);
static_assert(static_cast<int>(NlsMethod::kinsol) == nls_hook::KINSOL);
static_assert(static_cast<int>(NlsMethod::experimental_kinsol) == nls_hook::EXPERIMENTAL_KINSOL);
static_assert(static_cast<int>(NlsMethod::internal) == nls_hook::INTERNAL);

// The value of a name-table flag, or `fallback` when the flag is absent.
template <class E>
quarbel::Result<E> choice_flag(std::string_view flag, E fallback) {
  const std::optional<std::string> text = raw_value(flag);
  if (!text) return fallback;
  return conf::lookup<E>(flag, *text);
}

// The value of a real flag that must lie in [0, 1], or `fallback` when the flag is absent.
quarbel::Result<double> unit_interval_flag(std::string_view flag, double fallback) {
  const std::optional<std::string> text = raw_value(flag);
  if (!text) return fallback;
  const quarbel::Result<double> value = simflags::real(flag, *text);
  if (!value) return value;
  // Written so that not-a-number falls outside.
  if (!(*value >= 0.0 && *value <= 1.0)) {
    return quarbel::fail(
        fmt::format("Flag -{} has to be between 0.0 and 1.0, but {} was given.", flag, *text));
  }
  return value;
}

// Stores a read value in its field; on failure moves the error out and returns false.
template <class T>
bool store(T& field, quarbel::Result<T>&& result, quarbel::Error& error) {
  if (!result) {
    error = std::move(result.error());
    return false;
  }
  field = *result;
  return true;
}

}  // namespace

std::optional<std::string> raw_value(std::string_view name) {
  return simflags::with([name](const simflags::SimFlags& flags) -> std::optional<std::string> {
    const auto& pairs = flags.gb_options;
    for (auto pair = pairs.rbegin(); pair != pairs.rend(); ++pair) {
      if (pair->first == name) return pair->second;
    }
    return std::nullopt;
  });
}

std::string_view name_of(GbMethod method) {
  const auto& choices = conf::Names<GbMethod>::choices;
  const auto code = static_cast<std::size_t>(method);
  return code < choices.size() ? choices[code].text : std::string_view{};
}

quarbel::Result<GbConf> GbConf::from_flags() {
  GbConf conf;
  quarbel::Error error;
  // In field order; the first failure ends the reading.
  if (!store(conf.method, choice_flag("gbm", conf.method), error) ||
      !store(conf.nls_method, choice_flag("gbnls", conf.nls_method), error) ||
      !store(conf.ctrl, choice_flag("gbctrl", conf.ctrl), error) ||
      !store(conf.interpolation, choice_flag("gbint", conf.interpolation), error) ||
      !store(conf.err_method, choice_flag("gberr", conf.err_method), error) ||
      !store(conf.ctrl_filter, unit_interval_flag("gbctrl_filter", conf.ctrl_filter), error) ||
      !store(conf.ratio, unit_interval_flag("gbratio", conf.ratio), error)) {
    return std::unexpected(std::move(error));
  }
  conf.ctrl_fhr = raw_value("gbctrl_fhr").has_value();
  conf.ctrl_evnt_reinit = raw_value("gbctrl_evnt_reinit").has_value();
  return conf;
}

quarbel::Result<GbFastConf> GbConf::fast_conf(Interpolation slow_interpolation,
                                              bool slow_fully_implicit) const {
  GbFastConf fast;
  quarbel::Error error;
  if (!store(fast.nls_method, choice_flag("gbfnls", nls_method), error)) {
    return std::unexpected(std::move(error));
  }
  const bool method_given = raw_value("gbfm").has_value();
  const GbMethod default_method =
      fast.nls_method != NlsMethod::internal && slow_fully_implicit ? GbMethod::esdirk4 : method;
  if (!store(fast.method, choice_flag("gbfm", default_method), error) ||
      !store(fast.ctrl, choice_flag("gbfctrl", ctrl), error) ||
      !store(fast.interpolation, choice_flag("gbfint", slow_interpolation), error) ||
      !store(fast.err_method, choice_flag("gbferr", ErrMethod::default_), error)) {
    return std::unexpected(std::move(error));
  }
  if (method_given) {
    qbxlog::info_fmt(LOG_SOLVER, false, "Chosen gbode method: {}", name_of(fast.method));
  }
  if (fast.ctrl == CtrlMethod::const_) {
    fast.ctrl = CtrlMethod::i;
    qbxlog::warning(LOG_STDOUT, false,
                    "Constant step size not supported for inner integration. Using IController.");
  }
  if (fast.interpolation == Interpolation::hermite_errctrl ||
      fast.interpolation == Interpolation::dense_output_errctrl) {
    qbxlog::info_fmt(LOG_SOLVER, false,
                     "Chosen gbode interpolation method {} not supported for fast state "
                     "integration",
                     conf::Names<Interpolation>::choices[static_cast<std::size_t>(
                                                             fast.interpolation)]
                         .text);
    fast.interpolation = Interpolation::dense_output;
  }
  return fast;
}

}  // namespace quarbel_solvers::gbode
