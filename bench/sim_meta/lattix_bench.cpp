// The parallel evaluation's file readers, side by side with their peers.
//
// Json::parse on a generated task file of about 50 MB against nlohmann::json::parse on the same
// text; load_ode_json on generated files of 1,000, 10,000 and 50,000 equations next to the plain
// pairwise derivation of the same dependencies.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "quarbel_sim_meta/lattix/json.hpp"
#include "quarbel_sim_meta/lattix/ode_deps.hpp"

namespace {

using namespace quarbel_sim_meta::lattix;

// A task file of `n` equations over nested record names, each using a few earlier variables.
std::string task_file(std::size_t n) {
  std::mt19937 rng(7);
  std::string s = "{\"ode-equations\":[\n";
  // Spreads the index over 97 bodies: k = 200 gives body[6].part2.x. Distinct k give distinct
  // names, so no two equations define the same variable.
  const auto var = [](std::size_t k) {
    return "body[" + std::to_string(k % 97) + "].part" + std::to_string(k / 97) + ".x";
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ",\n";
    s += "{\"eqIndex\":" + std::to_string(i + 1) +
         ",\"section\":\"regular\",\"tag\":\"assign\",\"display\":\"\",\"defines\":[\"" + var(i) +
         "\"],\"uses\":[";
    for (int u = 0; u < 3; ++u) {
      if (u) s += ",";
      // Draws only from equations before i, so uses point backwards. The first equation has none
      // before it and uses its own var(0), which also keeps the modulus from being zero. The same
      // index may be drawn twice.
      const std::size_t k = i > 0 ? rng() % i : 0;
      s += "\"" + (u == 2 ? "der(" + var(k) + ")" : var(k)) + "\"";
    }
    s += "],\"equation\":[\"" + var(i) +
         " = 0.5 * (a + b)\"],\"cost\":" + std::to_string(static_cast<double>(rng() % 1000) / 7.0) +
         "}";
  }
  s += "\n]}";
  return s;
}

const std::string& big_text() {
  // Built on the first call and kept, so both parsers read the same text.
  static const std::string text = [] {
    std::string t = task_file(1);
    // Each try scales n by the size still wanted and adds 1000. If 1,000 equations gave 200,000
    // bytes, the next n would be 251,000. The extra 1000 keeps n growing when the text falls just
    // short, so the loop ends with at least 50,000,000 bytes.
    std::size_t n = 1000;
    while ((t = task_file(n)).size() < 50'000'000) n = n * 50'000'000 / t.size() + 1000;
    return t;
  }();
  return text;
}

void BM_JsonParse_50MB(benchmark::State& state) {
  // Fetched before the loop, so generating the text is not timed; freeing the parsed value at the
  // end of each iteration is.
  const std::string& t = big_text();
  for (auto _ : state) {
    auto v = Json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_JsonParse_50MB)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse_50MB(benchmark::State& state) {
  const std::string& t = big_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(t);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_NlohmannParse_50MB)->Unit(benchmark::kMillisecond);

std::string file_of_size(std::size_t n) {
  const std::string path = "/tmp/quarbel_bench_" + std::to_string(n) + "_ode.json";
  const std::string text = task_file(n);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

void BM_LoadOdeJson(benchmark::State& state) {
  // Written once, outside the timing; each iteration loads it again from its path.
  const std::string path = file_of_size(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = load_ode_json(path);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadOdeJson)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The rule pair by pair, as the derivation is written down: three set tests per earlier node.
void BM_PairwiseRule(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  // Parsing and filling the node sets stay outside the timing, so the loop measures the derivation
  // alone.
  auto doc = Json::parse(task_file(n));
  std::vector<Node> nodes;
  for (const Json& e : doc->find("ode-equations")->as_array()) {
    Node node;
    for (const Json& d : e.find("defines")->as_array()) node.defines.insert(d.as_string());
    for (const Json& u : e.find("uses")->as_array()) node.uses.insert(u.as_string());
    nodes.push_back(std::move(node));
  }
  const auto enclosing = [](const std::set<std::string>& names) {
    std::set<std::string> out;
    for (const auto& n : names) {
      for (auto& e : enclosing_variables(n)) out.insert(e);
    }
    return out;
  };
  const auto meet = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& x : a) {
      if (b.count(x)) return true;
    }
    return false;
  };
  for (auto _ : state) {
    // Rebuilt in each iteration, because finding the enclosing names is part of the derivation's
    // cost.
    std::vector<std::set<std::string>> edef, euse;
    for (const Node& node : nodes) {
      edef.push_back(enclosing(node.defines));
      euse.push_back(enclosing(node.uses));
    }
    std::size_t edges = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        // The two enclosing sets are not tested against each other, so names that merely share an
        // enclosing variable make no edge. A pair counts once however many tests hold.
        if (meet(nodes[i].uses, nodes[j].defines) || meet(euse[i], nodes[j].defines) ||
            meet(nodes[i].uses, edef[j])) {
          ++edges;
        }
      }
    }
    benchmark::DoNotOptimize(edges);
  }
}
// The pairs grow as n(n-1)/2: 499,500 for 1,000 nodes and about 50 million for 10,000.
BENCHMARK(BM_PairwiseRule)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
