// A literal transcription of the merge-across-levels grouping over ordered sets, kept as the
// reference the pass's fast form is compared with. Every cycle check is recorded as
// (a, b, closes).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

namespace lattix_reference {

using quarbel_sim_meta::lattix::DeferredCandidate;
using quarbel_sim_meta::lattix::MergeCandidate;
using quarbel_sim_meta::lattix::Partition;

using Node = std::uint32_t;
using NodeSet = std::set<Node>;

// For non-negative doubles the bit patterns sort in the same order as the values, so scores and
// weights can be held as integers in the ordered sets; run() casts a score back before comparing
// it with the bound.
inline std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Number of elements two ordered sets share.
inline std::size_t shared(const NodeSet& x, const NodeSet& y) {
  std::size_t count = 0;
  auto i = x.begin();
  auto j = y.begin();
  while (i != x.end() && j != y.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

// Groups start as single nodes and are merged along edges. A candidate waits in ready_ if its
// score was within bound_ when offered, otherwise in deferred_. run() is good for one call,
// because it moves the representatives out.
class ReferencePartitioner {
 public:
  ReferencePartitioner(const std::vector<std::vector<Node>>& successors, const std::vector<double>& w,
              unsigned threads, std::vector<std::array<std::uint32_t, 3>>* checks)
      : n_(successors.size()),
        checks_(checks),
        representative_(n_),
        members_(n_),
        succ_(n_),
        pred_(n_),
        weight_(w),
        rank_(n_),
        version_(n_, 0),
        head_(n_, 0.0),
        tail_(n_, 0.0),
        mark_(n_, 0) {
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      representative_[i] = static_cast<Node>(i);
      members_[i] = {static_cast<Node>(i)};
      rank_[i] = i;
      total += weight_[i];
    }
    // The passes below need edges that lead from a lower to a higher index: head_[a] must be final
    // when a is visited, and tail_ is filled from the highest index down. A chain of weights 2, 3,
    // 1 gets heads 0, 2, 5 and tails 4, 1, 0.
    for (std::size_t a = 0; a < n_; ++a) {
      for (const Node b : successors[a]) {
        succ_[a].insert(b);
        pred_[b].insert(static_cast<Node>(a));
        head_[b] = std::fmax(head_[b], head_[a] + weight_[a]);
      }
    }
    // The bound becomes the larger of the even share per thread and the longest path; zero threads
    // count as one. For that chain and two threads it is max(6 / 2, 6) = 6.
    bound_ = total / static_cast<double>(std::max(threads, 1u));
    for (std::size_t k = n_; k-- > 0;) {
      double t = 0.0;
      for (const Node s : succ_[k]) t = std::fmax(t, tail_[s] + weight_[s]);
      tail_[k] = t;
      bound_ = std::fmax(bound_, head_[k] + weight_[k] + tail_[k]);
    }
    // Offers wait until here because offer() compares scores with the finished bound_.
    for (std::size_t a = 0; a < n_; ++a) {
      for (const Node b : successors[a]) offer(static_cast<Node>(a), b);
    }
  }

  Partition run() {
    for (;;) {
      // A merge can raise bound_, so deferred candidates that now fit become ready before the next
      // pick.
      while (!deferred_.empty() &&
             !(std::bit_cast<double>(deferred_.begin()->score_bits) > bound_)) {
        ready_.insert(deferred_.begin()->candidate);
        deferred_.erase(deferred_.begin());
      }
      MergeCandidate c;
      double threshold;
      if (!ready_.empty()) {
        c = *ready_.begin();
        ready_.erase(ready_.begin());
        threshold = bound_;
      } else if (deferred_.empty()) {
        break;
      } else {
        c = deferred_.begin()->candidate;
        // With nothing ready, the first deferred candidate is measured against its own stored
        // score instead of the bound, so it passes unless its score has grown since.
        threshold = std::bit_cast<double>(deferred_.begin()->score_bits);
        deferred_.erase(deferred_.begin());
      }
      // A changed version means a merge has altered a or b since the offer; merge() made fresh
      // offers for the groups it touched.
      if (version_[c.a] != c.version_a || version_[c.b] != c.version_b) continue;
      // The score is computed again because a merge elsewhere can raise heads and tails without
      // changing the versions of a or b.
      const double score = merged_path_length(c.a, c.b);
      if (score > threshold) {
        deferred_.insert(DeferredCandidate{bits(score), c});
        continue;
      }
      const bool closes = closes_cycle(c.a, c.b);
      if (checks_) checks_->push_back({c.a, c.b, closes ? 1u : 0u});
      if (closes) {
        ++refused_;
        continue;
      }
      merge(c.a, c.b);
    }
    return Partition{std::move(representative_), refused_};
  }

 private:
  std::size_t degree(Node x) const { return succ_[x].size() + pred_[x].size(); }

  // The estimated longest path through the group that merging a and b would form.
  double merged_path_length(Node a, Node b) const {
    // Other predecessors of b must also finish before the merged group starts. With head_[a] = 2
    // and another predecessor of b with head 4 and weight 1, start is 5; weights 3 and 1 and an
    // end of 4 then give 13.
    double start = head_[a];
    for (const Node x : pred_[b]) {
      if (x != a) start = std::fmax(start, head_[x] + weight_[x]);
    }
    double end = tail_[b];
    for (const Node y : succ_[a]) {
      if (y != b) end = std::fmax(end, tail_[y] + weight_[y]);
    }
    return start + weight_[a] + weight_[b] + end;
  }

  void offer(Node a, Node b) {
    if (members_[a].size() > degree(a) && members_[b].size() > degree(b)) return;
    const std::uint64_t common = shared(succ_[a], succ_[b]) + shared(pred_[a], pred_[b]);
    // More shared neighbours give a smaller first number. The second counts the merged group's
    // edges: the edge from a to b leaves both degrees and a shared neighbour counts once, so
    // degrees 3 and 4 with one shared give 3 + 4 - 1 - 2 = 4.
    const MergeCandidate c{std::numeric_limits<std::uint64_t>::max() - 1 - common,
                           degree(a) + degree(b) - common - 2,
                           bits(weight_[a] + weight_[b]),
                           a,
                           b,
                           version_[a],
                           version_[b]};
    const double score = merged_path_length(a, b);
    if (score > bound_) {
      deferred_.insert(DeferredCandidate{bits(score), c});
    } else {
      ready_.insert(c);
    }
  }

  // Whether a reaches b through another group. Ranks number the groups topologically, so only
  // groups ranked below b can lie on such a path.
  bool closes_cycle(Node a, Node b) {
    // A new number per search voids the old marks without clearing mark_. It starts at 1 because
    // the marks start at 0.
    ++search_;
    const std::uint64_t limit = rank_[b];
    std::vector<Node> stack;
    // The direct edge to b is left out, since the merge absorbs it; a second route is what would
    // close a cycle.
    for (const Node x : succ_[a]) {
      if (x != b && rank_[x] < limit) {
        mark_[x] = search_;
        stack.push_back(x);
      }
    }
    while (!stack.empty()) {
      const Node t = stack.back();
      stack.pop_back();
      for (const Node y : succ_[t]) {
        if (y == b) return true;
        if (rank_[y] < limit && mark_[y] != search_) {
          mark_[y] = search_;
          stack.push_back(y);
        }
      }
    }
    return false;
  }

  void merge(Node a, Node b) {
    // The smaller index survives, so a group's representative is its lowest node.
    const Node lo = std::min(a, b), hi = std::max(a, b);
    const std::uint64_t rank_b = rank_[b];
    for (const Node m : members_[hi]) representative_[m] = lo;
    members_[lo].insert(members_[lo].end(), members_[hi].begin(), members_[hi].end());
    members_[hi].clear();
    weight_[lo] += weight_[hi];
    // Taken now, because the loops below empty hi's neighbour sets. lo is itself a neighbour of hi
    // and so appears twice, which adds no second candidate to the sets.
    std::vector<Node> affected{lo};
    affected.insert(affected.end(), succ_[hi].begin(), succ_[hi].end());
    affected.insert(affected.end(), pred_[hi].begin(), pred_[hi].end());
    for (const Node s : succ_[hi]) {
      pred_[s].erase(hi);
      if (s != lo) {
        pred_[s].insert(lo);
        succ_[lo].insert(s);
      }
    }
    succ_[hi].clear();
    for (const Node p : pred_[hi]) {
      succ_[p].erase(hi);
      if (p != lo) {
        succ_[p].insert(lo);
        pred_[lo].insert(p);
      }
    }
    pred_[hi].clear();
    ++version_[hi];

    // The higher rank of b already exceeds those of the predecessors of both groups, but
    // successors of a may lie at or below it and are pushed up. If b has rank 4 and a's other
    // successor rank 3, that successor moves to 5. This ends because closes_cycle() has ruled out
    // a cycle.
    rank_[lo] = rank_b;
    std::vector<Node> stack{lo};
    while (!stack.empty()) {
      const Node t = stack.back();
      stack.pop_back();
      for (const Node s : succ_[t]) {
        if (rank_[s] <= rank_[t]) {
          rank_[s] = rank_[t] + 1;
          stack.push_back(s);
        }
      }
    }

    double h = 0.0;
    for (const Node p : pred_[lo]) h = std::fmax(h, head_[p] + weight_[p]);
    head_[lo] = h;
    double t = 0.0;
    for (const Node s : succ_[lo]) t = std::fmax(t, tail_[s] + weight_[s]);
    tail_[lo] = t;
    bound_ = std::fmax(bound_, head_[lo] + weight_[lo] + tail_[lo]);
    // Taking the lowest rank first means a group's head is final before it is passed on to its
    // successors.
    std::set<std::pair<std::uint64_t, Node>> front{{rank_[lo], lo}};
    while (!front.empty()) {
      const Node x = front.begin()->second;
      front.erase(front.begin());
      for (const Node s : succ_[x]) {
        if (head_[x] + weight_[x] > head_[s]) {
          head_[s] = head_[x] + weight_[x];
          front.emplace(rank_[s], s);
        }
      }
    }
    // Tails travel the other way, so the highest rank is taken first.
    front = {{rank_[lo], lo}};
    while (!front.empty()) {
      const Node x = std::prev(front.end())->second;
      front.erase(std::prev(front.end()));
      for (const Node p : pred_[x]) {
        if (tail_[x] + weight_[x] > tail_[p]) {
          tail_[p] = tail_[x] + weight_[x];
          front.emplace(rank_[p], p);
        }
      }
    }

    // All versions must change before the first offer; otherwise an offer could store a version
    // that a later step of this loop makes stale.
    for (const Node x : affected) ++version_[x];
    for (const Node x : affected) {
      const std::vector<Node> preds(pred_[x].begin(), pred_[x].end());
      for (const Node p : preds) offer(p, x);
      const std::vector<Node> succs(succ_[x].begin(), succ_[x].end());
      for (const Node s : succs) offer(x, s);
    }
  }

  std::size_t n_;
  std::vector<std::array<std::uint32_t, 3>>* checks_;
  std::vector<Node> representative_;
  std::vector<std::vector<Node>> members_;
  std::vector<NodeSet> succ_, pred_;
  std::vector<double> weight_;
  std::vector<std::uint64_t> rank_;
  std::vector<std::uint32_t> version_;
  std::vector<double> head_, tail_;
  std::vector<std::uint64_t> mark_;
  double bound_ = 0.0;
  std::uint64_t search_ = 0;
  std::uint32_t refused_ = 0;
  std::set<MergeCandidate> ready_;
  std::set<DeferredCandidate> deferred_;
};

// The grouping of a valid input (successors within the node range, one weight per node).
inline Partition partition(const std::vector<std::vector<std::uint32_t>>& successors,
                           const std::vector<double>& weights, unsigned threads,
                           std::vector<std::array<std::uint32_t, 3>>* checks = nullptr) {
  if (successors.empty()) return Partition{};
  return ReferencePartitioner(successors, weights, threads, checks).run();
}

}  // namespace lattix_reference
