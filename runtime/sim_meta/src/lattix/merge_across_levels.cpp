#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "lattix/internal.hpp"

namespace quarbel_sim_meta::lattix {

namespace {

using Node = std::uint32_t;
// A group's neighbours as an ascending list.
using List = std::vector<Node>;

std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Number of elements two ascending lists share.
std::size_t shared(const List& x, const List& y) {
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

// Replaces `from` by `to` in an ascending list that holds `from` (`to` is dropped when it is
// `none`, and kept once when the list already holds it).
void replace(List& list, Node from, Node to, Node none) {
  list.erase(std::lower_bound(list.begin(), list.end(), from));
  if (to == none) return;
  const auto at = std::lower_bound(list.begin(), list.end(), to);
  if (at == list.end() || *at != to) list.insert(at, to);
}

// `into` becomes the union of itself and `more` without `skip`.
void unite(List& into, const List& more, Node skip, List& scratch) {
  scratch.clear();
  std::set_union(into.begin(), into.end(), more.begin(), more.end(), std::back_inserter(scratch));
  scratch.erase(std::remove(scratch.begin(), scratch.end(), skip), scratch.end());
  into.swap(scratch);
}

// Min-heaps over vectors. The entries are distinct (a candidate is offered at most once per
// version pair, and an offer batch is made unique), so popping gives the same sequence an
// ordered set would.
template <class T>
void heap_push(std::vector<T>& heap, const T& x) {
  heap.push_back(x);
  std::push_heap(heap.begin(), heap.end(), std::greater<>{});
}
template <class T>
T heap_pop(std::vector<T>& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
  T x = heap.back();
  heap.pop_back();
  return x;
}

// The deferred candidates: a 4-ary min-heap of (score bits, candidate), ordered as
// DeferredCandidate. The heap holds the score, the pair with its versions and a slot of the
// candidate store: rescoring the front needs no more, and the rest of the candidate is read
// only on equal scores. Its entries are distinct, so it yields them in the order an ordered
// set would.
class DeferredHeap {
 public:
  struct Key {
    std::uint64_t score_bits;
    Node a, b;
    std::uint32_t version_a, version_b;
    std::uint32_t slot;
  };

  bool empty() const { return keys_.empty(); }
  const Key& front() const { return keys_[0]; }
  const MergeCandidate& top() const { return store_[keys_[0].slot]; }
  void push(std::uint64_t score, const MergeCandidate& c) {
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(store_.size());
      store_.push_back(c);
    } else {
      slot = free_.back();
      free_.pop_back();
      store_[slot] = c;
    }
    keys_.push_back({score, c.a, c.b, c.version_a, c.version_b, slot});
    sift_up(keys_.size() - 1);
  }
  void pop() {
    free_.push_back(keys_[0].slot);
    keys_[0] = keys_.back();
    keys_.pop_back();
    if (!keys_.empty()) sift_down(0);
  }
  // Drops the entries that `stale` rejects, whenever the heap has doubled since the last time.
  // Such entries would only be dropped when they came to the front, so the order in which the
  // others come out is unchanged.
  template <class Stale>
  void prune(Stale stale) {
    if (keys_.size() < std::max<std::size_t>(4096, 2 * size_after_prune_)) return;
    std::size_t kept = 0;
    for (const Key& k : keys_) {
      if (stale(k)) {
        free_.push_back(k.slot);
      } else {
        keys_[kept++] = k;
      }
    }
    keys_.resize(kept);
    size_after_prune_ = kept;
    for (std::size_t i = kept / 4 + 1; i-- > 0;) {
      if (i < kept) sift_down(i);
    }
  }
  // The same as popping the first entry and pushing its candidate again with `score`.
  void rescore_top(std::uint64_t score) {
    keys_[0].score_bits = score;
    sift_down(0);
  }

 private:
  bool before(const Key& x, const Key& y) const {
    if (x.score_bits != y.score_bits) return x.score_bits < y.score_bits;
    return store_[x.slot] < store_[y.slot];
  }

  void sift_up(std::size_t i) {
    const Key k = keys_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (!before(k, keys_[parent])) break;
      keys_[i] = keys_[parent];
      i = parent;
    }
    keys_[i] = k;
  }
  // Moves the entry at i down to its place. The smaller children are moved up along the way
  // to a leaf first and the entry is then moved back up from there: an entry that was raised
  // usually belongs near the bottom, so this compares it with few of the entries it passes.
  void sift_down(std::size_t i) {
    const Key k = keys_[i];
    const std::size_t n = keys_.size();
    const std::size_t top = i;
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      for (std::size_t j = first + 1; j < std::min(first + 4, n); ++j) {
        if (before(keys_[j], keys_[best])) best = j;
      }
      keys_[i] = keys_[best];
      i = best;
    }
    while (i > top) {
      const std::size_t parent = (i - 1) / 4;
      if (!before(k, keys_[parent])) break;
      keys_[i] = keys_[parent];
      i = parent;
    }
    keys_[i] = k;
  }

  std::vector<Key> keys_;
  std::vector<MergeCandidate> store_;
  std::vector<std::uint32_t> free_;
  std::size_t size_after_prune_ = 0;
};

constexpr Node no_node = std::numeric_limits<Node>::max();
constexpr double no_reach = -std::numeric_limits<double>::infinity();

// What the search keeps per group, in one cache line. Side 0 is the head side: the longest
// weighted path that ends just before the group, and the reach of its predecessors. Side 1 is
// the tail side: the longest weighted path that starts just after the group, and the reach of
// its successors. A reach is the largest and second-largest of head + weight over the
// predecessors (tail + weight over the successors) and the neighbour giving the largest, so
// that the largest value over every neighbour but one is known without a walk over the
// neighbours. Not-a-number values take no part, as in a maximum that ignores them.
struct alignas(64) Group {
  double path[2] = {0.0, 0.0};
  double weight = 0.0;
  double best[2] = {no_reach, no_reach};
  double second[2] = {no_reach, no_reach};
  Node from[2] = {no_node, no_node};

  void add(int side, Node x, double v) {
    if (v > best[side]) {
      second[side] = best[side];
      best[side] = v;
      from[side] = x;
    } else if (v > second[side]) {
      second[side] = v;
    }
  }
  // x's value has risen to v (values only rise between two full recomputations).
  void raise(int side, Node x, double v) {
    if (x == from[side]) {
      best[side] = v;
    } else {
      add(side, x, v);
    }
  }
  double without(int side, Node x) const { return x == from[side] ? second[side] : best[side]; }
  void clear_reach(int side) {
    best[side] = second[side] = no_reach;
    from[side] = no_node;
  }
};
constexpr int head_side = 0, tail_side = 1;

class Partitioner {
 public:
  Partitioner(const std::vector<std::vector<Node>>& successors, const std::vector<double>& w,
              unsigned threads, PartitionObserver* observer)
      : n_(successors.size()),
        observer_(observer),
        representative_(n_),
        members_(n_),
        succ_(n_),
        pred_(n_),
        group_(n_),
        rank_(n_),
        version_(n_, 0),
        mark_(n_, 0) {
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      representative_[i] = static_cast<Node>(i);
      members_[i] = {static_cast<Node>(i)};
      rank_[i] = i;
      group_[i].weight = w[i];
      total += w[i];
    }
    for (std::size_t a = 0; a < n_; ++a) {
      for (const Node b : successors[a]) {
        succ_[a].push_back(b);
        pred_[b].push_back(static_cast<Node>(a));
        group_[b].path[head_side] = std::fmax(group_[b].path[head_side], reach(a, head_side));
      }
    }
    for (std::size_t a = 0; a < n_; ++a) {
      for (List* list : {&succ_[a], &pred_[a]}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
    }
    bound_ = total / static_cast<double>(std::max(threads, 1u));
    for (std::size_t k = n_; k-- > 0;) {
      double t = 0.0;
      for (const Node s : succ_[k]) t = std::fmax(t, reach(s, tail_side));
      group_[k].path[tail_side] = t;
      bound_ = std::fmax(bound_, through(k));
    }
    for (std::size_t x = 0; x < n_; ++x) recompute_reach(static_cast<Node>(x));
    for (std::size_t a = 0; a < n_; ++a) {
      for (const Node b : succ_[a]) offer(static_cast<Node>(a), b);
    }
  }

  Partition run() {
    for (;;) {
      while (!deferred_.empty() &&
             !(std::bit_cast<double>(deferred_.front().score_bits) > bound_)) {
        heap_push(ready_, deferred_.top());
        deferred_.pop();
      }
      MergeCandidate c;
      if (!ready_.empty()) {
        c = heap_pop(ready_);
        if (stale(c)) continue;
        const double score = merged_path_length(c.a, c.b);
        if (score > bound_) {
          deferred_.push(bits(score), c);
          continue;
        }
      } else if (deferred_.empty()) {
        break;
      } else {
        // The first deferred candidate is looked at in place, its own score the threshold:
        // rescoring it is popping it and pushing it again.
        const DeferredHeap::Key& k = deferred_.front();
        if (stale(k)) {
          deferred_.pop();
          continue;
        }
        const double score = merged_path_length(k.a, k.b);
        if (score > std::bit_cast<double>(k.score_bits)) {
          deferred_.rescore_top(bits(score));
          continue;
        }
        c = deferred_.top();
        deferred_.pop();
      }
      const bool closes = closes_cycle(c.a, c.b);
      if (observer_) observer_->cycle_check(c.a, c.b, closes, succ_);
      if (closes) {
        ++refused_;
        continue;
      }
      merge(c.a, c.b);
      deferred_.prune([this](const DeferredHeap::Key& x) { return stale(x); });
    }
    return Partition{std::move(representative_), refused_};
  }

 private:
  template <class C>
  bool stale(const C& c) const {
    return version_[c.a] != c.version_a || version_[c.b] != c.version_b;
  }
  std::size_t degree(Node x) const { return succ_[x].size() + pred_[x].size(); }

  // The estimated longest path through the group that merging a and b would form: the longest
  // path into a or into b from another group than a, both groups, and the longest path out of b
  // or out of a into another group than b.
  double merged_path_length(Node a, Node b) const {
    const Group& ga = group_[a];
    const Group& gb = group_[b];
    const double start = std::fmax(ga.path[head_side], gb.without(head_side, a));
    const double end = std::fmax(gb.path[tail_side], ga.without(tail_side, b));
    return start + ga.weight + gb.weight + end;
  }

  // The path value a group hands to its neighbours on one side: head + weight to its
  // successors, tail + weight to its predecessors.
  double reach(Node x, int side) const { return group_[x].path[side] + group_[x].weight; }
  // The longest path through a group.
  double through(Node x) const {
    return group_[x].path[head_side] + group_[x].weight + group_[x].path[tail_side];
  }

  void recompute_reach(Node x) {
    Group& g = group_[x];
    g.clear_reach(head_side);
    for (const Node p : pred_[x]) g.add(head_side, p, reach(p, head_side));
    g.clear_reach(tail_side);
    for (const Node s : succ_[x]) g.add(tail_side, s, reach(s, tail_side));
  }

  void offer(Node a, Node b) {
    if (members_[a].size() > degree(a) && members_[b].size() > degree(b)) return;
    const std::uint64_t common = shared(succ_[a], succ_[b]) + shared(pred_[a], pred_[b]);
    const MergeCandidate c{std::numeric_limits<std::uint64_t>::max() - 1 - common,
                           degree(a) + degree(b) - common - 2,
                           bits(group_[a].weight + group_[b].weight),
                           a,
                           b,
                           version_[a],
                           version_[b]};
    const double score = merged_path_length(a, b);
    if (score > bound_) {
      deferred_.push(bits(score), c);
    } else {
      heap_push(ready_, c);
    }
  }

  // Whether a reaches b through another group. Ranks number the groups topologically, so only
  // groups ranked below b can lie on such a path.
  bool closes_cycle(Node a, Node b) {
    ++search_;
    const std::uint64_t limit = rank_[b];
    stack_.clear();
    for (const Node x : succ_[a]) {
      if (x != b && rank_[x] < limit) {
        mark_[x] = search_;
        stack_.push_back(x);
      }
    }
    while (!stack_.empty()) {
      const Node t = stack_.back();
      stack_.pop_back();
      for (const Node y : succ_[t]) {
        if (y == b) return true;
        if (rank_[y] < limit && mark_[y] != search_) {
          mark_[y] = search_;
          stack_.push_back(y);
        }
      }
    }
    return false;
  }

  void merge(Node a, Node b) {
    const Node lo = std::min(a, b), hi = std::max(a, b);
    const std::uint64_t rank_b = rank_[b];
    for (const Node m : members_[hi]) representative_[m] = lo;
    members_[lo].insert(members_[lo].end(), members_[hi].begin(), members_[hi].end());
    List().swap(members_[hi]);
    group_[lo].weight += group_[hi].weight;
    affected_.assign(1, lo);
    affected_.insert(affected_.end(), succ_[hi].begin(), succ_[hi].end());
    affected_.insert(affected_.end(), pred_[hi].begin(), pred_[hi].end());
    const Node none = hi;  // never a neighbour of itself
    for (const Node s : succ_[hi]) replace(pred_[s], hi, s == lo ? none : lo, none);
    for (const Node p : pred_[hi]) replace(succ_[p], hi, p == lo ? none : lo, none);
    unite(succ_[lo], succ_[hi], lo, scratch_);
    unite(pred_[lo], pred_[hi], lo, scratch_);
    List().swap(succ_[hi]);
    List().swap(pred_[hi]);
    ++version_[hi];

    rank_[lo] = rank_b;
    stack_.assign(1, lo);
    while (!stack_.empty()) {
      const Node t = stack_.back();
      stack_.pop_back();
      for (const Node s : succ_[t]) {
        if (rank_[s] <= rank_[t]) {
          rank_[s] = rank_[t] + 1;
          stack_.push_back(s);
        }
      }
    }

    double h = 0.0;
    for (const Node p : pred_[lo]) h = std::fmax(h, reach(p, head_side));
    group_[lo].path[head_side] = h;
    double t = 0.0;
    for (const Node s : succ_[lo]) t = std::fmax(t, reach(s, tail_side));
    group_[lo].path[tail_side] = t;
    bound_ = std::fmax(bound_, through(lo));
    propagate_heads(lo);
    propagate_tails(lo);
    // The neighbour sets of lo and its neighbours changed, and so did lo's own values; every
    // other change of a value was a rise, already taken into the neighbours' reach.
    recompute_reach(lo);
    for (const Node s : succ_[lo]) recompute_reach(s);
    for (const Node p : pred_[lo]) recompute_reach(p);

    for (const Node x : affected_) ++version_[x];
    batch_.clear();
    for (const Node x : affected_) {
      for (const Node p : pred_[x]) batch_.emplace_back(p, x);
      for (const Node s : succ_[x]) batch_.emplace_back(x, s);
    }
    std::sort(batch_.begin(), batch_.end());
    batch_.erase(std::unique(batch_.begin(), batch_.end()), batch_.end());
    for (const auto& [p, x] : batch_) offer(p, x);
  }

  // Raises the heads below `from`, each node once, in ascending rank (the ranks are
  // topological, so a node is taken only after every raised predecessor). The order among
  // nodes of equal rank does not matter: no edge joins them.
  void propagate_heads(Node from) { propagate(from, head_side, succ_, std::less<>{}); }

  // Raises the tails above `from`, each node once, in descending rank.
  void propagate_tails(Node from) { propagate(from, tail_side, pred_, std::greater<>{}); }

  // Raises the paths of one side along `next` from `from`: a node's new path is the larger of
  // its own and path + weight of every raised neighbour before it, and its reach follows. The
  // nodes are taken in `order` of rank.
  template <class Order>
  void propagate(Node from, int side, const std::vector<List>& next, Order order) {
    ++search_;
    // The front is kept sorted with the node to take next at its end; it stays short.
    front_.assign(1, {rank_[from], from});
    while (!front_.empty()) {
      const Node x = front_.back().second;
      front_.pop_back();
      const double value = reach(x, side);
      for (const Node y : next[x]) {
        Group& d = group_[y];
        d.raise(side, x, value);
        if (value > d.path[side]) {
          d.path[side] = value;
          if (mark_[y] != search_) {
            mark_[y] = search_;
            const std::uint64_t r = rank_[y];
            auto at = front_.end();
            while (at != front_.begin() && order(std::prev(at)->first, r)) --at;
            front_.insert(at, {r, y});
          }
        }
      }
    }
  }




  std::size_t n_;
  PartitionObserver* observer_;
  std::vector<Node> representative_;
  std::vector<List> members_;
  std::vector<List> succ_, pred_;
  // Per group: its paths, reaches and weight, and its rank (a topological numbering).
  std::vector<Group> group_;
  std::vector<std::uint64_t> rank_;
  std::vector<std::uint32_t> version_;
  std::vector<std::uint64_t> mark_;
  double bound_ = 0.0;
  std::uint64_t search_ = 0;
  std::uint32_t refused_ = 0;
  std::vector<MergeCandidate> ready_;
  DeferredHeap deferred_;
  // Scratch space reused by every merge and search.
  List stack_, affected_, scratch_;
  std::vector<std::pair<Node, Node>> batch_;
  std::vector<std::pair<std::uint64_t, Node>> front_;
};

}  // namespace

Partition merge_across_levels_partition(const std::vector<std::vector<std::uint32_t>>& successors,
                                        std::size_t node_count, const std::vector<double>& weights,
                                        std::size_t weight_count, unsigned threads,
                                        PartitionObserver* observer) {
  if (successors.size() != node_count || weights.size() != weight_count ||
      weight_count != node_count) {
    internal_error("node index outside the node range");
  }
  for (std::size_t node = 0; node < node_count; ++node) {
    for (const std::uint32_t s : successors[node]) {
      if (s >= node_count) internal_error("node index outside the node range");
      if (s <= node) internal_error("successor not above its node");
    }
  }
  if (node_count == 0) return Partition{};
  return Partitioner(successors, weights, threads, observer).run();
}

void cluster_merge_across_levels(TaskSystem& system) {
  const std::vector<ClusterId> nodes = system.vertices();
  const std::size_t n = nodes.size();
  std::vector<std::int64_t> position(system.clusters.size(), -1);
  for (std::size_t i = 0; i < n; ++i) position[nodes[i]] = static_cast<std::int64_t>(i);
  std::vector<std::vector<std::uint32_t>> successors(n);
  std::vector<double> weights(n);
  bool forward = true;
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = system.clusters[nodes[i]]->cost;
    for (const ClusterId s : system.succs[nodes[i]]) {
      if (s >= system.clusters.size() || position[s] < 0) internal_error("live cluster");
      if (position[s] <= static_cast<std::int64_t>(i)) forward = false;
      successors[i].push_back(static_cast<std::uint32_t>(position[s]));
    }
  }
  if (!forward) {
    log_info("cluster_merge_across_levels: a task depends on a later task; skipping clustering.\n");
    return;
  }
  const Partition part = merge_across_levels_partition(successors, n, weights, n,
                                                       system.num_threads);
  const auto& rep = part.representative;
  // The grouping's quotient graph must be acyclic (Kahn's count over every position).
  std::vector<std::set<std::uint32_t>> out(n);
  std::vector<std::size_t> incoming(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t s : successors[i]) {
      if (rep[i] != rep[s] && out[rep[i]].insert(rep[s]).second) ++incoming[rep[s]];
    }
  }
  std::vector<std::uint32_t> stack;
  for (std::size_t i = 0; i < n; ++i) {
    if (incoming[i] == 0) stack.push_back(static_cast<std::uint32_t>(i));
  }
  std::size_t processed = 0;
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    ++processed;
    for (const std::uint32_t y : out[x]) {
      if (--incoming[y] == 0) stack.push_back(y);
    }
  }
  if (processed != n) {
    log_info("cluster_merge_across_levels: the clusters form a cycle; skipping clustering.\n");
    return;
  }
  std::size_t groups = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (rep[i] == i) {
      ++groups;
    } else {
      system.concat(nodes[rep[i]], nodes[i]);
    }
  }
  const std::vector<ClusterId> root_succs(system.succs[0].begin(), system.succs[0].end());
  for (const ClusterId c : root_succs) {
    if (system.preds[c].size() > 1) {
      system.succs[0].erase(c);
      system.preds[c].erase(0);
    }
  }
  log_info(fmt::format("cluster_merge_across_levels: {} tasks in {} clusters, {} merges not done "
                       "because of a cycle\n",
                       n, groups, part.refused));
  system.levels_valid = false;
}

}  // namespace quarbel_sim_meta::lattix
