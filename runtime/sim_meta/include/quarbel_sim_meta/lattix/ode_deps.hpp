// The ODE task-dependency file `{model}_ode.json`: the equations of the right-hand side with the
// variables each defines and uses, turned into the task list of the parallel evaluation.
//
// The file order is the evaluation order: an equation depends on the earlier equations that
// define a variable it uses, a variable enclosing one it uses, or a member of one it uses.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarbel/result.hpp"

namespace quarbel_sim_meta::lattix {

// One kept equation of the file.
struct Node {
  std::set<std::string> defines, uses;
  std::int32_t index = 0;  // the equation index
};

// One task of the list: the ascending positions of the earlier entries it depends on.
struct TaskDeps {
  std::vector<std::int32_t> deps;
  std::int32_t eq_index = 0;
};

// Reads the file at `path` (read once, lossy UTF-8) into one entry per kept equation, in file
// order; an unreadable or unparsable file, or a bad equation, gives the error text.
quarbel::Result<std::vector<TaskDeps>> load_ode_json(const std::string& path);

// The task list of a file's text (what load_ode_json does after reading); `path` only names the
// file in messages.
quarbel::Result<std::vector<TaskDeps>> ode_deps_from_text(std::string_view bytes,
                                                          const std::string& path);

// "{index} : {message}".
std::string eq_fatal(std::int32_t index, std::string_view message);

// The names enclosing `name`: every prefix before a '.' or '[', each wrapped in der(...) when the
// name is a derivative. "a.b[2].c" gives a, a.b and a.b[2]; "der(x.y)" gives der(x).
std::vector<std::string> enclosing_variables(std::string_view name);

// The dependencies of every node on the earlier ones, derived through an index from names (and
// enclosing names) to the nodes defining them.
std::vector<TaskDeps> task_dependencies(const std::vector<Node>& nodes);

// The whole file at `path`; false when it cannot be read. Reads with one allocation bounded by
// the file's size.
bool read_whole_file(const std::string& path, std::string& out);

}  // namespace quarbel_sim_meta::lattix
