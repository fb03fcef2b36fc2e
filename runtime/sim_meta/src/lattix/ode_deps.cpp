#include "quarbel_sim_meta/lattix/ode_deps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_sim_meta/memory.hpp"

namespace quarbel_sim_meta::lattix {

namespace {

using Kind = Json::Kind;

// The low 32 bits of an integral number; false for anything else. A Float counts when it is
// finite and whole; its low bits are taken exactly with fmod, never by an out-of-range cast.
bool low_32_bits(const Json& v, std::int32_t& out) {
  if (v.is(Kind::Int)) {
    out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.as_int()));
    return true;
  }
  if (!v.is(Kind::Float)) return false;
  const double x = v.as_float();
  if (!std::isfinite(x) || std::trunc(x) != x) return false;
  double r = std::fmod(x, 4294967296.0);
  if (r < 0) r += 4294967296.0;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(r));
  return true;
}

std::string text_of(const Json& eq, std::string_view key) {
  const Json* v = eq.find(key);
  return v != nullptr && v->is(Kind::String) ? v->as_string() : std::string();
}

// The string elements of the array under `key` (none when missing or not an array).
std::vector<std::string> strings_of(const Json& eq, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = eq.find(key);
  if (v == nullptr || !v->is(Kind::Array)) return out;
  for (const Json& e : v->as_array()) {
    if (e.is(Kind::String)) out.push_back(e.as_string());
  }
  return out;
}

bool non_empty_object(const Json& v) {
  return v.is(Kind::Object) && !v.as_object().empty();
}

quarbel::Status add_internal(const Json& internal, Node& node) {
  std::int32_t index = -1;
  if (internal.is(Kind::Object)) {
    if (const Json* i = internal.find("eqIndex"); i == nullptr || !low_32_bits(*i, index))
      index = -1;
  }
  const std::string tag = non_empty_object(internal) ? text_of(internal, "tag") : std::string();
  const auto add_uses_not_defined = [&] {
    for (auto& u : strings_of(internal, "uses")) {
      if (!node.defines.contains(u)) node.uses.insert(std::move(u));
    }
  };
  if (!non_empty_object(internal)) {
  } else if (tag == "torn" || tag == "assign") {
    auto defs = strings_of(internal, "defines");
    if (!defs.empty()) node.defines.insert(std::move(defs.front()));
    add_uses_not_defined();
    return {};
  } else if (tag == "residual") {
    for (auto& u : strings_of(internal, "uses")) node.uses.insert(std::move(u));
    return {};
  } else if (tag == "algorithm") {
    for (auto& d : strings_of(internal, "defines")) node.defines.insert(std::move(d));
    add_uses_not_defined();
    return {};
  }
  return quarbel::fail(
      eq_fatal(index, fmt::format("Internal Equation type not yet handled: {}", tag)));
}

quarbel::Status build_node(const Json& eq, Node& node) {
  if (const std::string section = text_of(eq, "section"); section != "regular") {
    return quarbel::fail(eq_fatal(node.index, "Unkown section!" + section));
  }
  const std::string tag = text_of(eq, "tag");
  if (tag == "assign") {
    const Json* defs = eq.find("defines");
    const auto names = strings_of(eq, "defines");
    if (defs == nullptr || !defs->is(Kind::Array) || names.size() != 1) {
      return quarbel::fail(eq_fatal(node.index, "Assign with more than one define!"));
    }
    node.defines.insert(names[0]);
    for (auto& u : strings_of(eq, "uses")) node.uses.insert(std::move(u));
  } else if (tag == "residual") {
    for (auto& u : strings_of(eq, "uses")) node.uses.insert(std::move(u));
  } else if (tag == "algorithm") {
    for (auto& d : strings_of(eq, "defines")) node.defines.insert(std::move(d));
    for (auto& u : strings_of(eq, "uses")) node.uses.insert(std::move(u));
  } else if (tag == "system" || tag == "tornsystem") {
    const std::string display = text_of(eq, "display");
    if (display != "linear" && display != "non-linear") {
      return quarbel::fail(
          eq_fatal(node.index,
                   fmt::format("System ({}) Equation display not yet handled: {}", tag, display)));
    }
    for (auto& d : strings_of(eq, "defines")) node.defines.insert(std::move(d));
    for (auto& u : strings_of(eq, "uses")) {
      if (!node.defines.contains(u)) node.uses.insert(std::move(u));
    }
    if (const Json* internals = eq.find("internal-equations");
        internals != nullptr && internals->is(Kind::Array)) {
      for (const Json& internal : internals->as_array()) {
        if (auto r = add_internal(internal, node); !r) return r;
      }
    }
  } else {
    return quarbel::fail(
        eq_fatal(node.index, fmt::format("Equation type not yet handled: {}", tag)));
  }
  return {};
}

}  // namespace

std::string eq_fatal(std::int32_t index, std::string_view message) {
  return fmt::format("{} : {}", index, message);
}

std::vector<std::string> enclosing_variables(std::string_view name) {
  bool derivative = false;
  std::string_view inner = name;
  if (name.size() > 4 && name.starts_with("der(") && name.ends_with(")")) {
    inner = name.substr(4, name.size() - 5);
    derivative = true;
  }
  std::vector<std::string> out;
  for (std::size_t p = 0; p < inner.size(); ++p) {
    if (inner[p] != '.' && inner[p] != '[') continue;
    const std::string_view prefix = inner.substr(0, p);
    out.push_back(derivative ? "der(" + std::string(prefix) + ")" : std::string(prefix));
  }
  return out;
}

std::vector<TaskDeps> task_dependencies(const std::vector<Node>& nodes) {
  // Nodes seen so far, by each name they define and by each name enclosing one they define.
  std::unordered_map<std::string_view, std::vector<std::int32_t>> by_define, by_enclosing_define;
  std::vector<std::set<std::string>> enclosing_defines(nodes.size());
  std::vector<TaskDeps> out;
  out.reserve(nodes.size());
  std::vector<std::int32_t> deps;
  const auto collect = [&deps](const auto& index, std::string_view name) {
    if (const auto it = index.find(name); it != index.end()) {
      deps.insert(deps.end(), it->second.begin(), it->second.end());
    }
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = nodes[i];
    deps.clear();
    for (const std::string& u : node.uses) {
      collect(by_define, u);            // uses(i) ∩ defines(j)
      collect(by_enclosing_define, u);  // uses(i) ∩ Edef(j)
      for (const std::string& e : enclosing_variables(u))
        collect(by_define, e);  // Euse(i) ∩ defines(j)
    }
    std::sort(deps.begin(), deps.end());
    deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
    out.push_back(TaskDeps{deps, node.index});
    const auto self = static_cast<std::int32_t>(i);
    for (const std::string& d : node.defines) {
      by_define[d].push_back(self);
      for (std::string& e : enclosing_variables(d)) enclosing_defines[i].insert(std::move(e));
    }
    for (const std::string& e : enclosing_defines[i]) by_enclosing_define[e].push_back(self);
  }
  return out;
}

bool read_whole_file(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[65536];
  bool ok = true;
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, got);
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

quarbel::Result<std::vector<TaskDeps>> ode_deps_from_text(std::string_view bytes,
                                                          const std::string& path) {
  auto doc = Json::parse(driver::utf8_lossy(bytes));
  if (!doc) {
    return quarbel::fail(fmt::format("Fatal : Could not parse dependency json file '{}': {}", path,
                                     doc.error().message));
  }
  const Json* eqs = doc->find("ode-equations");
  if (eqs == nullptr || !eqs->is(Kind::Array)) return std::vector<TaskDeps>{};
  std::vector<Node> nodes;
  for (const Json& eq : eqs->as_array()) {
    if (!non_empty_object(eq)) continue;
    Node node;
    const Json* index = eq.find("eqIndex");
    if (index == nullptr || !low_32_bits(*index, node.index) || node.index == 0) continue;
    if (auto r = build_node(eq, node); !r) return std::unexpected(r.error());
    nodes.push_back(std::move(node));
  }
  return task_dependencies(nodes);
}

quarbel::Result<std::vector<TaskDeps>> load_ode_json(const std::string& path) {
  std::string bytes;
  if (!read_whole_file(path, bytes)) {
    return quarbel::fail(fmt::format(
        "Fatal : Could not open dependency json file '{}'. Please make sure the file is generated "
        "in the correct place and is readable.",
        path));
  }
  return ode_deps_from_text(bytes, path);
}

}  // namespace quarbel_sim_meta::lattix
