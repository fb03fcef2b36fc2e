// The metadata builder: the variables and the experiment (see meta.hpp).
#include "quarbel_simulation_runtime/meta.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "classic_runtime_support/qbx_string.h"
#include "classic_runtime_support/simulation_options.h"
#include "quarbel_simulation_runtime/data.hpp"
#include "quarbel_simulation_runtime/static_data.hpp"
#include "quarbel_simulation_runtime/support.hpp"
#include "meta_detail.hpp"

namespace quarbel_simulation_runtime::meta {

namespace qsm = quarbel_sim_meta;
using detail::count_of;
using detail::first_positions;

namespace {

// Builds the metadata of a simulation from the compiled model's static tables, the optional
// simulation state and the parsed init XML. build runs a Builder, which works out where each
// record's scalars start and then appends one entry per scalar: time, reals, sensitivities,
// discrete variables, parameters, aliases. An entry's location is a result column for variables or
// a byte address for parameters, and the columns run time, reals, integers, booleans,
// sensitivities, strings. The real pass also fills a name table indexed by scalar position, which
// build hands to the second stage. soti_vars, input_vars and sparsity_info derive further lists
// from the same tables.
constexpr std::string_view COMPILER_PREFIX = "Quarbel Compiler ";

// The shape of an alias target of any other kind: one scalar, no dimensions.
constexpr Shape ONE_SCALAR{0, nullptr, 1};

std::string text(const char* c) { return support::utf8_lossy(c); }

// The comment, with " [unit]" when the unit is not empty.
std::string with_unit(std::string comment, const std::string& unit) {
  // A comment "Speed" with unit "m/s" becomes "Speed [m/s]"; without a unit no empty brackets are
  // added.
  if (!unit.empty()) {
    comment += " [";
    comment += unit;
    comment += "]";
  }
  return comment;
}

// Any non-zero value collapses to bit 4, so it can be combined with bit 8, which aliases() sets: a
// hidden alias carries 12.
std::uint8_t hidden_flag(std::int32_t hide) { return hide != 0 ? 4 : 0; }

// The running state of the first stage.
class Builder {
 public:
  // The description and layout are kept by reference and must outlive the builder. data->model
  // must not be null, whereas data->state may be.
  Builder(const SIM_DATA* data, const model_data::InitXml& description,
          const qsm::Layout& layout)
      : m_(data->model), s_(data->state), xml_(description), layout_(layout) {
    // Each state has a derivative, so the state count enters twice: 3 states and 4 other reals
    // give 10 scalars, in columns 1 to 10.
    real_scalars_ = 2u * layout.state_count + layout.other_real_count;
    // The count is derived from byte offsets: integers take 4 bytes and their parameters start
    // where the variables end. Offsets 200 and 240 give 10 scalars. The booleans below use the
    // same rule.
    int_scalars_ = (layout.int_param_off - layout.int_var_off) / 4u;
    bool_scalars_ = (layout.bool_param_off - layout.bool_var_off) / 4u;
    // Without a state there is no offset table, so positions come from summing the record lengths:
    // lengths 1, 3 and 2 give 0, 1 and 4. The other seven lists are built in the same way.
    real_first_ = first_positions(s_ ? s_->realScalarOffsets : nullptr, m_->realVarInfo,
                                  count_of(m_->numberOfRealVariables));
    int_first_ = first_positions(s_ ? s_->integerScalarOffsets : nullptr, m_->integerVarInfo,
                                 count_of(m_->numberOfIntegerAlgebraicVariables));
    bool_first_ = first_positions(s_ ? s_->booleanScalarOffsets : nullptr, m_->booleanVarInfo,
                                  count_of(m_->numberOfBooleanAlgebraicVariables));
    string_first_ = first_positions(s_ ? s_->stringScalarOffsets : nullptr, m_->stringVarInfo,
                                    count_of(m_->numberOfStringAlgebraicVariables));
    real_param_first_ =
        first_positions(s_ ? s_->realParamScalarOffsets : nullptr, m_->realParamInfo,
                        count_of(m_->numberOfRealParameters));
    int_param_first_ =
        first_positions(s_ ? s_->integerParamScalarOffsets : nullptr, m_->integerParamInfo,
                        count_of(m_->numberOfIntegerParameters));
    bool_param_first_ =
        first_positions(s_ ? s_->booleanParamScalarOffsets : nullptr, m_->booleanParamInfo,
                        count_of(m_->numberOfBooleanParameters));
    string_param_first_ =
        first_positions(s_ ? s_->stringParamScalarOffsets : nullptr, m_->stringParamInfo,
                        count_of(m_->numberOfStringParameters));
  }

  // The order of the calls below fixes the order of out.vars. The collected entries are moved out
  // at the end, so a builder serves one run.
  void run(qsm::SimMeta& out, std::vector<std::string>& name_table, std::string& version) {
    version = compiler_version();
    qsm::MetaVar time;
    // Time gets no explicit location here. The real variables start at column 1, which leaves
    // column 0 for time.
    time.name = "time";
    time.description = "Simulation time [s]";
    time.unit = "s";
    vars_.push_back(std::move(time));
    // The table must have its full size before real_variables runs, because that method drops
    // names whose position lies beyond it. Positions no record covers stay empty strings.
    name_table.assign(count_of(m_->realScalarCount), std::string());
    real_variables(name_table);
    // Sensitivities are listed right after the reals although their columns come after the
    // booleans, so the order of the list is not the order of the columns. A reader must use each
    // entry's location.
    if (qbx_flag[FLAG_IDA_SENSITIVITY] != 0) sensitivities(out.sens_param_addresses);
    discrete_variables();
    parameters();
    real_aliases();
    int_aliases();
    bool_aliases();
    string_aliases();
    out.vars = std::move(vars_);
    out.soti = soti_vars(m_, s_);
    out.params = param_vars();
    {
      // The zero crossings and relation names live in shared static data, so they are copied while
      // its lock is held. The enclosing block releases the lock before the rest of the work.
      const std::lock_guard guard(support::STATIC_DATA.lock);
      for (const auto& zc : support::STATIC_DATA.zero_crossings) {
        out.zc_names.push_back(zc.name);
        out.zc_equations.push_back(zc.indices);
      }
      out.relation_names = support::STATIC_DATA.names;
    }
    // Without a state the experiment fields keep the defaults of SimMeta.
    if (s_ != nullptr) {
      out.start_time = s_->startTime;
      out.stop_time = s_->stopTime;
      out.tolerance = s_->tolerance;
      out.intervals = detail::interval_count(*s_);
      out.solver_method = text(s_->solverMethod);
      out.output_format = text(s_->outputFormat);
    }
  }

 private:
  // The prefix is removed as often as it is repeated, so "Quarbel Compiler Quarbel Compiler v1"
  // yields "v1". A tool name without the prefix is returned unchanged.
  std::string compiler_version() const {
    std::string_view tool = xml_.md("generationTool");
    while (tool.starts_with(COMPILER_PREFIX)) tool.remove_prefix(COMPILER_PREFIX.size());
    return std::string(tool);
  }

  // Fills the fields all kinds share; callers add units, enumeration and location. The type codes
  // are 0 for real, 1 for integer, 2 for boolean and 3 for string.
  qsm::MetaVar entry(std::string name, std::string description, std::uint8_t type,
                     std::int32_t hide) const {
    qsm::MetaVar v;
    v.name = std::move(name);
    v.description = std::move(description);
    v.value_type = type;
    v.flags = hidden_flag(hide);
    return v;
  }

  // The index counts result columns, with time at 0. A negation of 0 means the value is used as
  // stored.
  static qsm::LocationColumn column(std::uint32_t index, std::uint8_t negation = 0) {
    return {negation, index};
  }
  // The index is a byte offset, not an element number, so callers scale by the element size first.
  // The real flag is true for real parameters, which are 8 bytes wide.
  static qsm::LocationAddress address(std::uint32_t index, bool real, std::uint8_t negation = 0) {
    return {negation, real, index};
  }

  // The record array holds the states first, then their derivatives in the same order, then the
  // remaining reals. The XML keeps these as three groups, each counted from 0, so every record
  // index is translated into a tag and an index within its group.
  void real_variables(std::vector<std::string>& name_table) {
    const std::size_t count = count_of(m_->numberOfRealVariables);
    if (m_->realVarInfo == nullptr) return;
    // A negative state count is treated as 0, which makes every record an "rAlg" one.
    const std::int64_t n = std::max<std::int64_t>(m_->numberOfContinuousStates, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const STATIC_REAL_DATA& r = m_->realVarInfo[i];
      const auto si = static_cast<std::int64_t>(i);
      // With n = 3, record 1 is "rSta" 1, record 4 is "rDer" 1 and record 6 is "rAlg" 0.
      std::string_view tag = si < n ? "rSta" : si < 2 * n ? "rDer" : "rAlg";
      const std::size_t index = tag == "rAlg" ? static_cast<std::size_t>(si - 2 * n)
                                              : static_cast<std::size_t>(si % std::max<std::int64_t>(n, 1));
      const Units units = Units::meta(xml_, tag, index);
      const bool relative = Units::relative(xml_, tag, index);
      const std::string comment = with_unit(text(r.info.comment), units.unit);
      // Derivative names need the subscript inside the closing parenthesis, hence the last
      // argument.
      const auto names = scalar_names(text(r.info.name), shape_of(r), tag == "rDer");
      const std::int64_t first = real_first_[i];
      for (std::size_t k = 0; k < names.size(); ++k) {
        const std::int64_t p = first + static_cast<std::int64_t>(k);
        // The table size and the positions come from different sources, the model's scalar count
        // and possibly the state's offset table, so the position is checked. A name that does not
        // fit is left out of the table, but its entry is still added.
        if (p >= 0 && static_cast<std::uint64_t>(p) < name_table.size()) name_table[p] = names[k];
        qsm::MetaVar v = entry(names[k], comment, 0, r.hideInResult);
        v.unit = units.unit;
        v.display_unit = units.display_unit;
        v.is_discrete = units.discrete;
        v.relative_quantity = relative;
        v.record_flag = r.reserved0 != 0;
        // Column 0 belongs to time, so scalar position 0 is column 1.
        v.location = column(static_cast<std::uint32_t>(p) + 1u);
        vars_.push_back(std::move(v));
      }
    }
  }

  // The record array starts with one record per sensitivity parameter and continues with the
  // sensitivity variables. The first part yields parameter addresses, the second yields result
  // entries.
  void sensitivities(std::vector<std::uint32_t>& addresses) {
    if (m_->sensitivityVarInfo == nullptr) return;
    const std::size_t params = count_of(m_->numberOfSensitivityParameters);
    const std::size_t all = count_of(m_->numberOfSensitivityVariables);
    const std::size_t real_params =
        m_->realParamInfo != nullptr ? count_of(m_->numberOfRealParameters) : 0;
    // The smaller count bounds the loop, so a parameter count above the number of records reads
    // nothing past the array.
    for (std::size_t i = 0; i < std::min(params, all); ++i) {
      const char* name = m_->sensitivityVarInfo[i].info.name;
      // Parameters are matched by name and the first match wins. A name without a match adds no
      // address, so the list can be shorter than the parameter count.
      for (std::size_t j = 0; j < real_params; ++j) {
        const char* other = m_->realParamInfo[j].info.name;
        if (name != nullptr && other != nullptr && std::strcmp(name, other) == 0) {
          // The address is that of the record's first scalar: position 3 lies 24 bytes after the
          // start of the real parameters.
          addresses.push_back(layout_.real_param_off +
                              8u * static_cast<std::uint32_t>(real_param_first_[j]));
          break;
        }
      }
    }
    std::uint32_t running = 0;
    // Each record gives one entry here; these names are not split into scalars.
    for (std::size_t i = params; i < all; ++i) {
      const STATIC_REAL_DATA& r = m_->sensitivityVarInfo[i];
      qsm::MetaVar v = entry(text(r.info.name), text(r.info.comment), 0, r.hideInResult);
      v.record_flag = r.reserved0 != 0;
      // With 10 real, 4 integer and 2 boolean scalars the first sensitivity is column 17. The
      // running number restarts at 0 on each call.
      v.location = column(1u + real_scalars_ + int_scalars_ + bool_scalars_ + running++);
      vars_.push_back(std::move(v));
    }
  }

  // One MetaVar per scalar of each record of a discrete or parameter kind.
  template <class Record, class Locate>
  void records(const Record* info, std::size_t count, std::string_view tag, std::uint8_t type,
               bool with_units, bool discrete, const std::vector<std::int64_t>& first,
               Locate&& locate) {
    // The caller's locate turns a scalar position into a column or an address, which lets
    // variables and parameters share this loop. The list first must have an entry for each of the
    // count records, as first_positions gives when called with the same array and count.
    if (info == nullptr) return;
    for (std::size_t j = 0; j < count; ++j) {
      const Record& r = info[j];
      const Units units = with_units ? Units::meta(xml_, tag, j) : Units{};
      std::optional<qsm::Enumeration> enumeration;
      // An integer record may have an enumeration in the XML; it is looked up once and copied to
      // each scalar of the record.
      if (type == 1) enumeration = xml_.enumeration(tag, j);
      bool relative = false;
      std::string comment = text(r.info.comment);
      // The unit is appended to the comment for reals. Integers carry their unit in the unit
      // fields alone.
      if (type == 0) {
        relative = Units::relative(xml_, tag, j);
        comment = with_unit(std::move(comment), units.unit);
      }
      const auto names = scalar_names(text(r.info.name), shape_of(r), false);
      for (std::size_t k = 0; k < names.size(); ++k) {
        qsm::MetaVar v = entry(names[k], comment, type, r.hideInResult);
        v.unit = units.unit;
        v.display_unit = units.display_unit;
        v.enumeration = enumeration;
        v.relative_quantity = relative;
        v.is_discrete = discrete;
        v.record_flag = r.reserved0 != 0;
        v.location = locate(static_cast<std::uint32_t>(first[j] + static_cast<std::int64_t>(k)));
        vars_.push_back(std::move(v));
      }
    }
  }

  // Each kind's columns start after the blocks before it. With 10 reals, 4 integers, 2 booleans
  // and 3 sensitivities, integers start at column 11, booleans at 15 and strings at 20.
  void discrete_variables() {
    const std::uint32_t r = real_scalars_, i = int_scalars_, b = bool_scalars_;
    // The room left before the strings comes from the layout, not from how many entries
    // sensitivities() added.
    const std::uint32_t s = layout_.sens_count;
    records(m_->integerVarInfo, count_of(m_->numberOfIntegerAlgebraicVariables), "iAlg", 1, true,
            true, int_first_, [&](std::uint32_t p) -> qsm::Location { return column(1u + r + p); });
    records(m_->booleanVarInfo, count_of(m_->numberOfBooleanAlgebraicVariables), "bAlg", 2,
            false, true, bool_first_,
            [&](std::uint32_t p) -> qsm::Location { return column(1u + r + i + p); });
    records(m_->stringVarInfo, count_of(m_->numberOfStringAlgebraicVariables), "sAlg", 3, false,
            true, string_first_,
            [&](std::uint32_t p) -> qsm::Location { return column(1u + r + i + b + s + p); });
  }

  // Parameters are located by byte offset: reals take 8 bytes, the other kinds 4. Scalar position
  // 2 is therefore at offset 16 within the real parameters and at offset 8 within the integer
  // ones.
  void parameters() {
    const qsm::Layout& l = layout_;
    records(m_->realParamInfo, count_of(m_->numberOfRealParameters), "rPar", 0, true, false,
            real_param_first_, [&](std::uint32_t q) -> qsm::Location {
              return address(l.real_param_off + 8u * q, true);
            });
    records(m_->integerParamInfo, count_of(m_->numberOfIntegerParameters), "iPar", 1, true, false,
            int_param_first_, [&](std::uint32_t q) -> qsm::Location {
              return address(l.int_param_off + 4u * q, false);
            });
    records(m_->booleanParamInfo, count_of(m_->numberOfBooleanParameters), "bPar", 2, false,
            false, bool_param_first_, [&](std::uint32_t q) -> qsm::Location {
              return address(l.bool_param_off + 4u * q, false);
            });
    records(m_->stringParamInfo, count_of(m_->numberOfStringParameters), "sPar", 3, false, false,
            string_param_first_, [&](std::uint32_t q) -> qsm::Location {
              return address(l.string_param_off + 4u * q, false);
            });
  }

  // The target of an alias: its shape and first position among its kind's variables (kind 0)
  // or parameters (kind 1); any other kind, or a target index outside its records, is one
  // scalar at position 0.
  template <class Record>
  static std::pair<Shape, std::int64_t> target(const ALIAS_DATA& a, const Record* vars,
                                               const std::vector<std::int64_t>& var_first,
                                               const Record* params,
                                               const std::vector<std::int64_t>& param_first) {
    // A negative index turns into a huge value in this conversion; the sign tests below come first
    // and keep it from being used.
    const auto t = static_cast<std::size_t>(a.targetIndex);
    if (a.targetIndex >= 0 && a.targetKind == 0 && vars != nullptr && t < var_first.size()) {
      return {shape_of(vars[t]), var_first[t]};
    }
    if (a.targetIndex >= 0 && a.targetKind == 1 && params != nullptr && t < param_first.size()) {
      return {shape_of(params[t]), param_first[t]};
    }
    return {ONE_SCALAR, 0};
  }

  // One MetaVar per scalar of each alias of one kind.
  template <class Record, class Locate>
  void aliases(const ALIAS_DATA* info, std::int64_t count, std::string_view tag,
               std::uint8_t type, const Record* vars, const std::vector<std::int64_t>& var_first,
               const Record* params, const std::vector<std::int64_t>& param_first,
               Locate&& locate) {
    // An alias has no storage of its own, so its number of scalars and its location come from its
    // target, while its name, comment and units are its own.
    if (info == nullptr || count <= 0) return;
    const std::int64_t n = std::max<std::int64_t>(m_->numberOfContinuousStates, 0);
    for (std::size_t a = 0; a < static_cast<std::size_t>(count); ++a) {
      const ALIAS_DATA& alias = info[a];
      const auto [shape, first] = target(alias, vars, var_first, params, param_first);
      // An alias of a derivative is itself named like one. With n = 3 the derivatives are variable
      // records 3 to 5, so target index 4 qualifies and 6 does not. The same index with a
      // parameter as target does not count.
      const bool derivative = type == 0 && alias.targetKind == 0 && alias.targetIndex >= n &&
                              alias.targetIndex < 2 * n;
      const Units units = type != 3 ? Units::meta(xml_, tag, a) : Units{};
      std::optional<qsm::Enumeration> enumeration;
      if (type == 1) enumeration = xml_.enumeration(tag, a);
      const bool relative = type == 0 && Units::relative(xml_, tag, a);
      const auto names = scalar_names(text(alias.info.name), shape, derivative);
      const std::string comment = text(alias.info.comment);
      for (std::size_t k = 0; k < names.size(); ++k) {
        // Unlike the variables' comments, the alias comment gets no unit suffix.
        qsm::MetaVar v = entry(names[k], comment, type, alias.hideInResult);
        // Bit 8 marks the entry as an alias and is added to the hidden bit instead of replacing
        // it.
        v.flags |= 8;
        v.unit = units.unit;
        v.display_unit = units.display_unit;
        v.enumeration = enumeration;
        v.relative_quantity = relative;
        // A real alias takes this from its XML entry. The other kinds count as discrete, even when
        // the target is a parameter.
        v.is_discrete = type == 0 ? units.discrete : true;
        v.location = locate(alias, static_cast<std::uint32_t>(first + static_cast<std::int64_t>(k)));
        vars_.push_back(std::move(v));
      }
    }
  }

  // The value is the code stored for a negated alias: callers pass 1 for reals and integers and 2
  // for booleans. An alias that is not negated gets 0.
  static std::uint8_t negation(const ALIAS_DATA& a, std::uint8_t value) {
    return a.negated != 0 ? value : 0;
  }

  void real_aliases() {
    const qsm::Layout& l = layout_;
    aliases(m_->realAliasInfo, m_->numberOfRealAliases, "rAli", 0, m_->realVarInfo, real_first_,
            m_->realParamInfo, real_param_first_,
            [&](const ALIAS_DATA& a, std::uint32_t p) -> qsm::Location {
              const std::uint8_t neg = negation(a, 1);
              if (a.targetKind == 1) return address(l.real_param_off + 8u * p, true, neg);
              // Kind 2 refers to time in column 0. target() reports position 0 for it, so without
              // this branch the last line would point to column 1, the first real variable.
              if (a.targetKind == 2) return column(0, neg);
              return column(p + 1u, neg);
            });
  }

  void int_aliases() {
    const qsm::Layout& l = layout_;
    const std::uint32_t r = real_scalars_;
    aliases(m_->integerAliasInfo, m_->numberOfIntegerAliases, "iAli", 1, m_->integerVarInfo,
            int_first_, m_->integerParamInfo, int_param_first_,
            [&](const ALIAS_DATA& a, std::uint32_t p) -> qsm::Location {
              // The location depends on the target's kind: a parameter is found by address,
              // anything else by its column in the integer block.
              const std::uint8_t neg = negation(a, 1);
              if (a.targetKind == 1) return address(l.int_param_off + 4u * p, false, neg);
              return column(1u + r + p, neg);
            });
  }

  void bool_aliases() {
    const qsm::Layout& l = layout_;
    const std::uint32_t r = real_scalars_, i = int_scalars_;
    aliases(m_->booleanAliasInfo, m_->numberOfBooleanAliases, "bAli", 2, m_->booleanVarInfo,
            bool_first_, m_->booleanParamInfo, bool_param_first_,
            [&](const ALIAS_DATA& a, std::uint32_t p) -> qsm::Location {
              const std::uint8_t neg = negation(a, 2);
              if (a.targetKind == 1) return address(l.bool_param_off + 4u * p, false, neg);
              return column(1u + r + i + p, neg);
            });
  }

  // String aliases carry no negation code, so the negated field is not consulted here.
  void string_aliases() {
    const qsm::Layout& l = layout_;
    const std::uint32_t r = real_scalars_, i = int_scalars_, b = bool_scalars_;
    const std::uint32_t s = layout_.sens_count;
    aliases(m_->stringAliasInfo, m_->numberOfStringAliases, "sAli", 3, m_->stringVarInfo,
            string_first_, m_->stringParamInfo, string_param_first_,
            [&](const ALIAS_DATA& a, std::uint32_t p) -> qsm::Location {
              if (a.targetKind == 1) return address(l.string_param_off + 4u * p, false);
              return column(1u + r + i + b + s + p);
            });
  }

  // Lists each parameter scalar with its own element of the start attribute, while the fixed flag
  // is shared by all scalars of a record. A model without records of a kind gives an empty list
  // for it.
  qsm::ParamVars param_vars() const {
    qsm::ParamVars out;
    detail::each_scalar(m_->realParamInfo, count_of(m_->numberOfRealParameters),
                        [&](const STATIC_REAL_DATA& r, std::string name, std::int64_t k) {
                          out.reals.push_back({std::move(name),
                                               data::real_attribute(r.start, k, 0.0),
                                               r.fixed != 0});
                        });
    detail::each_scalar(m_->integerParamInfo, count_of(m_->numberOfIntegerParameters),
                        [&](const STATIC_INTEGER_DATA& r, std::string name, std::int64_t k) {
                          out.ints.push_back({std::move(name),
                                              data::integer_attribute(r.start, k, 0),
                                              r.fixed != 0});
                        });
    detail::each_scalar(m_->booleanParamInfo, count_of(m_->numberOfBooleanParameters),
                        [&](const STATIC_BOOLEAN_DATA& r, std::string name, std::int64_t k) {
                          out.bools.push_back({std::move(name),
                                               data::integer_attribute(r.start, k, 0),
                                               r.fixed != 0});
                        });
    detail::each_scalar(m_->stringParamInfo, count_of(m_->numberOfStringParameters),
                        [&](const STATIC_STRING_DATA& r, std::string name, std::int64_t k) {
                          out.strings.emplace_back(std::move(name),
                                                   detail::string_text(r.start, k));
                        });
    return out;
  }

  const MODEL_DATA* m_;
  // May be null; each use in the class tests it or passes it on to a function that does.
  const SIM_STATE* s_;
  const model_data::InitXml& xml_;
  const qsm::Layout& layout_;
  // The widths of the column blocks. They must be set before any location is computed, which the
  // constructor ensures.
  std::uint32_t real_scalars_ = 0, int_scalars_ = 0, bool_scalars_ = 0;
  // Indexed by record, giving the position of its first scalar within its kind. The lists are
  // empty when the model has no record array.
  std::vector<std::int64_t> real_first_, int_first_, bool_first_, string_first_;
  std::vector<std::int64_t> real_param_first_, int_param_first_, bool_param_first_,
      string_param_first_;
  // Entries collect here in their final order until run moves them out.
  std::vector<qsm::MetaVar> vars_;
};

}  // namespace

namespace detail {

std::uint32_t interval_count(const SIM_STATE& state) {
  std::int32_t n = 0;
  // Copying the bytes reads the first four bytes of the field as an integer without breaking the
  // aliasing rules that a pointer cast would.
  std::memcpy(&n, &state.reserved3, sizeof n);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0u;
}

std::string string_text(const AttributeArray& start, std::int64_t k) {
  return support::utf8_lossy(qbx_string_text(data::string_attribute(start, k)));
}

void mark_range(std::vector<bool>& marks, const std::vector<std::int64_t>& firsts,
                std::int64_t first, std::int64_t end) {
  // Translates a record index into a scalar position. The index just past the last record is valid
  // as an end and has no entry in firsts, so it maps to the length of marks.
  const auto map = [&](std::int64_t index) -> std::optional<std::int64_t> {
    if (index < 0) return std::nullopt;
    const auto i = static_cast<std::uint64_t>(index);
    if (i < firsts.size()) return firsts[i];
    if (i == firsts.size()) return static_cast<std::int64_t>(marks.size());
    return std::nullopt;
  };
  const auto from = map(first), to = map(end);
  // Positions may come from a table, so they are checked for sign, order and length. After this
  // test the loop below stays inside marks.
  if (!from || !to || *from < 0 || *from > *to ||
      static_cast<std::uint64_t>(*to) > marks.size()) {
    return;
  }
  // With firsts 0, 1, 4 and six scalars, the record range [1, 3) maps to positions 1 to 5.
  for (std::int64_t p = *from; p < *to; ++p) marks[static_cast<std::size_t>(p)] = true;
}

std::optional<std::vector<std::vector<std::uint32_t>>> colour_groups(
    const SPARSE_PATTERN_DATA* pattern, std::uint32_t s) {
  // The pattern itself must not be null; sparsity_info tests that before calling.
  if (pattern->colorCount <= 0) return std::nullopt;
  const auto k = static_cast<std::uint32_t>(pattern->colorCount);
  // A missing colour array is accepted for zero columns, which gives the right number of empty
  // groups.
  if (s > 0 && pattern->columnColors == nullptr) return std::nullopt;
  std::vector<std::vector<std::uint32_t>> groups(k);
  for (std::uint32_t j = 0; j < s; ++j) {
    const std::uint32_t g = pattern->columnColors[j];
    // Colours count from 1, so 0 would wrap around in the index below. One column outside the
    // range rejects the whole grouping, since a partial one would miss columns.
    if (g == 0 || g > k) return std::nullopt;
    // Colours 1, 2, 1 with two groups give {0, 2} and {1}.
    groups[g - 1].push_back(j);
  }
  return groups;
}

std::vector<std::vector<std::uint32_t>> column_rows(const SPARSE_PATTERN_DATA* pattern,
                                                    std::uint32_t s) {
  std::vector<std::vector<std::uint32_t>> out(s);
  // Without start indices the result still has s lists, all empty, so callers can index it by
  // column.
  if (pattern->columnStarts == nullptr) return out;
  for (std::uint32_t j = 0; j < s; ++j) {
    // Lead indices are clamped to the non-zero count: nothing beyond the row array is read.
    const std::uint32_t from = std::min(pattern->columnStarts[j], pattern->nonZeroCount);
    // Column j ends where column j + 1 starts, so the start array needs s + 1 entries. With 5
    // non-zeros and starts 0, 2, 9, column 1 takes row entries 2 to 4.
    const std::uint32_t to = std::min(pattern->columnStarts[j + 1], pattern->nonZeroCount);
    if (from >= to || pattern->rowIndices == nullptr) continue;
    out[j].assign(pattern->rowIndices + from, pattern->rowIndices + to);
  }
  return out;
}

}  // namespace detail

std::vector<std::string> scalar_names(std::string_view name, const Shape& shape,
                                      bool derivative) {
  // A scalar keeps its plain name and always gives one name, whatever its scalar count says.
  if (shape.dimension_count == 0 || shape.dimensions == nullptr) return {std::string(name)};
  const std::size_t dims = static_cast<std::size_t>(std::max<std::int64_t>(shape.dimension_count, 0));
  std::vector<std::int64_t> sizes(dims);
  for (std::size_t d = 0; d < dims; ++d) sizes[d] = std::max(shape.dimensions[d].size, 0);
  std::string_view stem = name;
  // The closing parenthesis is taken off here and put back after the subscript, so "der(x)"
  // becomes "der(x[1])" and not "der(x)[1]".
  if (derivative && stem.ends_with(')')) stem.remove_suffix(1);
  // The number of names follows the scalar count, not the product of the sizes. An array without
  // scalars gives an empty list, so callers looping over the names add nothing for it.
  const std::int64_t length = std::max<std::int64_t>(shape.scalar_count, 0);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(length));
  // The strides of the row-major split: the product of the sizes after each dimension.
  std::vector<std::int64_t> stride(dims, 1);
  // Sizes 2 and 3 give strides 3 and 1. A size of 0 counts as 1 here, which keeps the strides from
  // becoming 0 and the divisions below defined.
  for (std::size_t d = dims; d-- > 1;) stride[d - 1] = stride[d] * std::max<std::int64_t>(sizes[d], 1);
  for (std::int64_t s = 0; s < length; ++s) {
    std::string n(stem);
    std::int64_t rest = s;
    for (std::size_t d = 0; d < dims; ++d) {
      n += d == 0 ? '[' : ',';
      // Subscripts count from 1 and the last one varies fastest. With strides 3 and 1, scalar 4
      // gives 4 / 3 + 1 = 2, then the rest 1 gives 1 / 1 + 1 = 2, so the name is "x[2,2]".
      n += std::to_string(rest / stride[d] + 1);
      rest %= stride[d];
    }
    n += ']';
    if (derivative) n += ')';
    out.push_back(std::move(n));
  }
  return out;
}

Units Units::meta(const model_data::InitXml& description, std::string_view tag,
                  std::size_t index) {
  const auto group = description.group(tag);
  // The model may have more records than the XML describes, and a slot may be empty. Both give
  // blank units and a variable that is not discrete.
  if (index >= group.size() || !group[index]) return {};
  const model_data::XmlVar& v = *group[index];
  return {v.get("unit"), v.get("displayUnit"), v.get("isDiscrete") == "true"};
}

bool Units::relative(const model_data::InitXml& description, std::string_view tag,
                     std::size_t index) {
  const auto group = description.group(tag);
  // A record without an XML entry counts as not relative, following the same lookup as
  // Units::meta.
  if (index >= group.size() || !group[index]) return false;
  return group[index]->get("relativeQuantity") == "true";
}

// Collects names, start values and flags per kind as parallel lists in record order, then marks
// the discrete scalars from the model's range table. The real list carries names and flags but no
// start values.
quarbel_sim_meta::SotiVars soti_vars(const MODEL_DATA* model, const SIM_STATE* state) {
  qsm::SotiVars out;
  detail::each_scalar(model->realVarInfo, count_of(model->numberOfRealVariables),
                      [&](const STATIC_REAL_DATA& r, std::string name, std::int64_t) {
                        out.reals.push_back(std::move(name));
                        out.real_flags.push_back(r.attrFlag10 != 0);
                      });
  detail::each_scalar(model->integerVarInfo, count_of(model->numberOfIntegerAlgebraicVariables),
                      [&](const STATIC_INTEGER_DATA& r, std::string name, std::int64_t k) {
                        out.ints.emplace_back(std::move(name),
                                              data::integer_attribute(r.start, k, 0));
                        out.int_flags.push_back(r.attrFlag10 != 0);
                      });
  detail::each_scalar(model->booleanVarInfo, count_of(model->numberOfBooleanAlgebraicVariables),
                      [&](const STATIC_BOOLEAN_DATA& r, std::string name, std::int64_t k) {
                        out.bools.emplace_back(std::move(name),
                                               data::integer_attribute(r.start, k, 0));
                        out.bool_flags.push_back(r.attrFlag10 != 0);
                      });
  detail::each_scalar(model->stringVarInfo, count_of(model->numberOfStringAlgebraicVariables),
                      [&](const STATIC_STRING_DATA& r, std::string name, std::int64_t k) {
                        out.strings.emplace_back(std::move(name), detail::string_text(r.start, k));
                      });
  // These lists take their lengths from the ones filled above and must follow them. Without a
  // range table they stay all false.
  out.real_discrete.assign(out.reals.size(), false);
  out.int_discrete.assign(out.ints.size(), false);
  out.bool_discrete.assign(out.bools.size(), false);
  const std::int64_t* table = model->discreteRanges;
  if (table == nullptr) return out;
  // The table gives ranges of records, while the marks are per scalar, so the first positions are
  // needed to translate between them.
  const std::vector<std::int64_t> firsts[3] = {
      first_positions(state ? state->realScalarOffsets : nullptr, model->realVarInfo,
                      count_of(model->numberOfRealVariables)),
      first_positions(state ? state->integerScalarOffsets : nullptr, model->integerVarInfo,
                      count_of(model->numberOfIntegerAlgebraicVariables)),
      first_positions(state ? state->booleanScalarOffsets : nullptr, model->booleanVarInfo,
                      count_of(model->numberOfBooleanAlgebraicVariables))};
  std::vector<bool>* marks[3] = {&out.real_discrete, &out.int_discrete, &out.bool_discrete};
  std::size_t at = 0;
  for (int kind = 0; kind < 3; ++kind) {
    // The table holds, for reals, integers and booleans in turn, a pair count and then that many
    // pairs. The values 1, 2, 4, 0, 0 mark real records 2 and 3 and nothing else. A negative count
    // is read as 0, so the next value is taken as the next kind's count.
    const std::int64_t pairs = std::max<std::int64_t>(table[at++], 0);
    for (std::int64_t j = 0; j < pairs; ++j) {
      // Both ends are read before mark_range can reject them, which keeps the cursor in step for
      // the pairs that follow.
      const std::int64_t first = table[at++];
      const std::int64_t end = table[at++];
      detail::mark_range(*marks[kind], firsts[kind], first, end);
    }
  }
  return out;
}

std::vector<quarbel_sim_meta::InputVar> input_vars(const char* const* names, std::size_t count,
                                                   const std::vector<std::string>& name_table,
                                                   const quarbel_sim_meta::Layout& layout) {
  std::vector<qsm::InputVar> out;
  if (names == nullptr) return out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = names[i] != nullptr ? std::string_view(names[i]) : "";
    // The table index is the real scalar position, so an input must be given by its full scalar
    // name, such as "u[2]" for an array element. The first match wins, and a name not found is
    // skipped, so the result may be shorter than count.
    const auto found = std::find(name_table.begin(), name_table.end(), name);
    if (found == name_table.end()) continue;
    const auto p = static_cast<std::uint32_t>(found - name_table.begin());
    // The first offset leaves one 8-byte slot ahead of the reals, matching the columns that start
    // at 1. Position 2 gives 24 there and real_start_off + 16 for the start value.
    out.push_back({text(names[i]), 8u + 8u * p, layout.real_start_off + 8u * p, true});
  }
  return out;
}

std::optional<quarbel_sim_meta::JacAInfo> sparsity_info(const SPARSE_PATTERN_DATA* pattern,
                                                        std::uint32_t s) {
  // Any inconsistency makes the whole result empty instead of giving a partial pattern. The column
  // count is compared first because the helpers read s entries from the pattern's arrays.
  if (pattern == nullptr || pattern->columnCount != s) return std::nullopt;
  auto groups = detail::colour_groups(pattern, s);
  if (!groups) return std::nullopt;
  qsm::JacAInfo info;
  info.colour_groups = std::move(*groups);
  info.column_rows = detail::column_rows(pattern, s);
  for (const auto& rows : info.column_rows) {
    for (const std::uint32_t r : rows) {
      // The matrix is square, so a row index must be below the column count s. One row outside it
      // discards the pattern.
      if (r >= s) return std::nullopt;
    }
  }
  info.size = s;
  return info;
}

quarbel_sim_meta::SimMeta build(SIM_DATA* data, THREAD_DATA* td,
                                const model_data::InitXml& description,
                                const quarbel_sim_meta::Layout& layout,
                                std::string_view model_prefix,
                                const data::AssemblyWords& words) {
  qsm::SimMeta out;
  std::vector<std::string> name_table;
  std::string version;
  // The builder is a temporary that lives for this statement, so the references it holds to
  // description and layout stay valid while it runs.
  Builder(data, description, layout).run(out, name_table, version);
  out.model_prefix = std::string(model_prefix);
  out.model_name = text(data->model->filePrefix);
  out.layout = layout;
  // The second stage comes last because it receives the result with the first stage's fields
  // already filled. The name table is moved into it and must not be used afterwards.
  detail::second_stage(out, data, td, layout, words, std::move(name_table), version);
  return out;
}

}  // namespace quarbel_simulation_runtime::meta
