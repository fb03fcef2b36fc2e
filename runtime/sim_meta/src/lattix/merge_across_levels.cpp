#include "quarbel_sim_meta/lattix/merge_across_levels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <set>
#include <span>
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
std::size_t shared(std::span<const Node> x, std::span<const Node> y) {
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

// One ascending neighbour list per group, all in one store: a propagation walks the lists of
// many groups one after another, and so reads one array laid out in group order instead of a
// separate allocation per group. A list that outgrows its room moves to the end of the store
// with twice the room; once half the store is such left-over room, the lists are laid out
// afresh in group order.
class Adjacency {
 public:
  explicit Adjacency(const std::vector<List>& lists) : head_(lists.size()) {
    std::size_t total = 0;
    for (const List& l : lists) total += l.size();
    store_.reserve(total);
    for (std::size_t x = 0; x < lists.size(); ++x) {
      head_[x] = {store_.size(), static_cast<std::uint32_t>(lists[x].size()),
                  static_cast<std::uint32_t>(lists[x].size())};
      store_.insert(store_.end(), lists[x].begin(), lists[x].end());
    }
  }

  std::span<const Node> operator[](Node x) const {
    return {store_.data() + head_[x].offset, head_[x].size};
  }
  // Replaces `from` by `to` in x's list, which holds `from` (`to` is dropped when it is `none`,
  // and kept once when the list already holds it).
  void replace(Node x, Node from, Node to, Node none) {
    Head& h = head_[x];
    Node* const first = store_.data() + h.offset;
    Node* last = first + h.size;
    Node* at = std::lower_bound(first, last, from);
    std::copy(at + 1, last, at);
    --last;
    --h.size;
    if (to == none) return;
    at = std::lower_bound(first, last, to);
    if (at != last && *at == to) return;
    std::copy_backward(at, last, last + 1);
    *at = to;
    ++h.size;
  }

  // x's list becomes the union of itself and y's without `skip`.
  void unite(Node x, Node y, Node skip, List& scratch) {
    const std::span<const Node> a = (*this)[x], b = (*this)[y];
    scratch.clear();
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(scratch));
    scratch.erase(std::remove(scratch.begin(), scratch.end(), skip), scratch.end());
    Head& h = head_[x];
    if (scratch.size() > h.room) {
      spare_ += h.room;
      h.room = static_cast<std::uint32_t>(std::min<std::size_t>(
          2 * scratch.size(), std::numeric_limits<std::uint32_t>::max()));
      h.offset = store_.size();
      store_.resize(store_.size() + h.room);
    }
    std::copy(scratch.begin(), scratch.end(),
              store_.begin() + static_cast<std::ptrdiff_t>(h.offset));
    h.size = static_cast<std::uint32_t>(scratch.size());
    if (2 * spare_ > store_.size()) lay_out();
  }

  void clear(Node x) { head_[x].size = 0; }

  // The lists as separate vectors (for an observer).
  std::vector<List> lists() const {
    std::vector<List> out(head_.size());
    for (std::size_t x = 0; x < head_.size(); ++x) {
      const auto l = (*this)[static_cast<Node>(x)];
      out[x].assign(l.begin(), l.end());
    }
    return out;
  }

 private:
  struct Head {
    std::size_t offset;
    std::uint32_t size, room;
  };

  // Lays the lists out again one after another in group order, each with room for itself.
  void lay_out() {
    std::vector<Node> fresh;
    fresh.reserve(store_.size() - spare_);
    for (Head& h : head_) {
      const std::size_t offset = fresh.size();
      fresh.insert(fresh.end(), store_.begin() + static_cast<std::ptrdiff_t>(h.offset),
                   store_.begin() + static_cast<std::ptrdiff_t>(h.offset + h.size));
      h = {offset, h.size, h.size};
    }
    store_.swap(fresh);
    spare_ = 0;
  }

  std::vector<Head> head_;
  std::vector<Node> store_;
  std::size_t spare_ = 0;  // room in the store that no list uses
};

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

// Storage whose first element starts a cache line.
template <class T>
struct LineAllocator {
  using value_type = T;
  LineAllocator() = default;
  template <class U>
  explicit LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{64}));
  }
  void deallocate(T* p, std::size_t n) {
    ::operator delete(p, n * sizeof(T), std::align_val_t{64});
  }
  friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
};

// The deferred candidates: a sorted run beside an 8-ary min-heap of (score bits, candidate),
// ordered as DeferredCandidate. An entry holds the score, the pair with its versions and a slot
// of the candidate store: rescoring the front needs no more, and the rest of the candidate is
// read only on equal scores. The heap's scores sit apart from the rest, laid out so that the
// eight children of an entry fill one cache line, which is all a step down the heap compares.
// The entries are distinct, so it yields them in the order an ordered set would.
class DeferredHeap {
 public:
  struct Key {
    Node a, b;
    std::uint32_t version_a, version_b;
    std::uint32_t slot;
  };

  bool empty() const { return keys_.empty() && next_ == run_.size(); }
  std::uint64_t front_score() const { return from_run() ? run_[next_].score : score(0); }
  const Key& front() const { return from_run() ? run_[next_].key : keys_[0]; }
  const MergeCandidate& top() const { return store_[front().slot]; }
  void push(std::uint64_t score_bits, const MergeCandidate& c) {
    std::uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<std::uint32_t>(store_.size());
      store_.push_back(c);
    } else {
      slot = free_.back();
      free_.pop_back();
      store_[slot] = c;
    }
    push_key(score_bits, {c.a, c.b, c.version_a, c.version_b, slot});
  }
  void pop() {
    if (from_run()) {
      free_.push_back(run_[next_++].slot());
      return;
    }
    free_.push_back(keys_[0].slot);
    keys_[0] = keys_.back();
    score(0) = scores_.back();
    keys_.pop_back();
    scores_.pop_back();
    if (!keys_.empty()) sift_down(0);
  }
  // Drops the entries that `stale` rejects, whenever the heap has doubled since the last time.
  // Such entries would only be dropped when they came to the front, so the order in which the
  // others come out is unchanged.
  template <class Stale>
  void prune(Stale stale) {
    const std::size_t size = keys_.size() + (run_.size() - next_);
    if (size < std::max<std::size_t>(4096, 2 * size_after_prune_)) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (stale(keys_[i])) {
        free_.push_back(keys_[i].slot);
      } else {
        score(kept) = score(i);
        keys_[kept++] = keys_[i];
      }
    }
    keys_.resize(kept);
    scores_.resize(kept + pad);
    for (std::size_t i = kept / arity + 1; i-- > 0;) {
      if (i < kept) sift_down(i);
    }
    std::size_t run_kept = 0;
    for (std::size_t i = next_; i < run_.size(); ++i) {
      if (stale(run_[i].key)) {
        free_.push_back(run_[i].slot());
      } else {
        run_[run_kept++] = run_[i];
      }
    }
    run_.resize(run_kept);
    next_ = 0;
    size_after_prune_ = kept + run_kept;
  }
  // The same as popping the first entry and pushing its candidate again with `score_bits`.
  void rescore_top(std::uint64_t score_bits) {
    if (from_run()) {
      push_key(score_bits, run_[next_++].key);
      return;
    }
    score(0) = score_bits;
    sift_down(0);
  }

 private:
  // The entries are split in two: a sorted run, taken from its front in order, and the heap,
  // which receives every new and every rescored entry. The front is the smaller of the two
  // fronts. Most entries wait in the run, so that the heap the rescorings sift through stays
  // small; once the heap holds half as many entries as the run, it is sorted into the run.
  struct Entry {
    std::uint64_t score;
    Key key;
    std::uint32_t slot() const { return key.slot; }
  };

  bool from_run() const {
    return next_ < run_.size() &&
           (keys_.empty() || before(run_[next_].score, run_[next_].key, score(0), keys_[0]));
  }

  void push_key(std::uint64_t score_bits, const Key& key) {
    keys_.push_back(key);
    scores_.push_back(score_bits);
    sift_up(keys_.size() - 1);
    if (keys_.size() > std::max<std::size_t>(1024, (run_.size() - next_) / 2)) merge_into_run();
  }

  void merge_into_run() {
    const auto less = [this](const Entry& x, const Entry& y) {
      return before(x.score, x.key, y.score, y.key);
    };
    spill_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) spill_.push_back({score(i), keys_[i]});
    std::sort(spill_.begin(), spill_.end(), less);
    merged_.clear();
    std::merge(run_.begin() + static_cast<std::ptrdiff_t>(next_), run_.end(), spill_.begin(),
               spill_.end(), std::back_inserter(merged_), less);
    run_.swap(merged_);
    next_ = 0;
    keys_.clear();
    scores_.resize(pad);
  }

  static constexpr std::size_t arity = 8;
  // Entry i's score is at i + pad, so that the children 8i + 1 ... 8i + 8 start a line.
  static constexpr std::size_t pad = arity - 1;

  std::uint64_t& score(std::size_t i) { return scores_[i + pad]; }
  std::uint64_t score(std::size_t i) const { return scores_[i + pad]; }

  bool before(std::uint64_t xs, const Key& x, std::uint64_t ys, const Key& y) const {
    if (xs != ys) return xs < ys;
    return store_[x.slot] < store_[y.slot];
  }
  void move(std::size_t to, std::size_t from) {
    keys_[to] = keys_[from];
    score(to) = score(from);
  }

  // The smallest of the entries first .. last - 1. Equal scores are rare: the scores are
  // compared without branches, and the candidates only where two scores are equal.
  std::size_t smallest_child(std::size_t first, std::size_t last) const {
    std::size_t best = first;
    std::uint64_t best_score = score(first);
    bool tie = false;
    for (std::size_t j = first + 1; j < last; ++j) {
      const std::uint64_t js = score(j);
      tie |= js == best_score;
      const bool less = js < best_score;
      best = less ? j : best;
      best_score = less ? js : best_score;
    }
    if (!tie) return best;
    best = first;
    for (std::size_t j = first + 1; j < last; ++j) {
      if (before(score(j), keys_[j], score(best), keys_[best])) best = j;
    }
    return best;
  }

  void sift_up(std::size_t i) {
    const Key k = keys_[i];
    const std::uint64_t ks = score(i);
    while (i > 0) {
      const std::size_t parent = (i - 1) / arity;
      if (!before(ks, k, score(parent), keys_[parent])) break;
      move(i, parent);
      i = parent;
    }
    keys_[i] = k;
    score(i) = ks;
  }
  // Moves the entry at i down to its place. The smallest children are moved up along the way
  // to a leaf first and the entry is then moved back up from there: an entry that was raised
  // usually belongs near the bottom, so this compares it with few of the entries it passes.
  void sift_down(std::size_t i) {
    const Key k = keys_[i];
    const std::uint64_t ks = score(i);
    const std::size_t n = keys_.size();
    const std::size_t top = i;
    for (;;) {
      const std::size_t first = arity * i + 1;
      if (first >= n) break;
      const std::size_t best = smallest_child(first, std::min(first + arity, n));
      move(i, best);
      i = best;
    }
    while (i > top) {
      const std::size_t parent = (i - 1) / arity;
      if (!before(ks, k, score(parent), keys_[parent])) break;
      move(i, parent);
      i = parent;
    }
    keys_[i] = k;
    score(i) = ks;
  }

  std::vector<Key> keys_;
  std::vector<std::uint64_t, LineAllocator<std::uint64_t>> scores_ =
      std::vector<std::uint64_t, LineAllocator<std::uint64_t>>(pad);
  std::vector<Entry> run_;
  std::size_t next_ = 0;  // the run's front
  std::vector<Entry> spill_, merged_;
  std::vector<MergeCandidate> store_;
  std::vector<std::uint32_t> free_;
  std::size_t size_after_prune_ = 0;
};

constexpr Node no_node = std::numeric_limits<Node>::max();
constexpr double no_reach = -std::numeric_limits<double>::infinity();

// What the search keeps per group and side, in half a cache line. Side 0 is the head side: the
// longest weighted path that ends just before the group, and the reach of its predecessors.
// Side 1 is the tail side: the longest weighted path that starts just after the group, and the
// reach of its successors. A reach is the largest and second-largest of head + weight over the
// predecessors (tail + weight over the successors) and the neighbour giving the largest, so
// that the largest value over every neighbour but one is known without a walk over the
// neighbours. Not-a-number values take no part, as in a maximum that ignores them. The two
// sides are kept apart because a propagation walks one side only; `mark` is that walk's visit
// stamp.
struct alignas(32) Side {
  double path = 0.0;
  double best = no_reach;
  double second = no_reach;
  Node from = no_node;
  std::uint32_t mark = 0;

  void add(Node x, double v) {
    if (v > best) {
      second = best;
      best = v;
      from = x;
    } else if (v > second) {
      second = v;
    }
  }
  // x's value has risen to v (values only rise between two full recomputations).
  void raise(Node x, double v) {
    if (x == from) {
      best = v;
    } else {
      add(x, v);
    }
  }
  double without(Node x) const { return x == from ? second : best; }
  void clear_reach() {
    best = second = no_reach;
    from = no_node;
  }
};
static_assert(sizeof(Side) == 32);
constexpr int head_side = 0, tail_side = 1;

class Partitioner {
 public:
  Partitioner(const std::vector<std::vector<Node>>& successors, const std::vector<double>& w,
              unsigned threads, PartitionObserver* observer)
      : n_(successors.size()),
        observer_(observer),
        representative_(n_),
        members_(n_),
        succ_(std::vector<List>()),
        pred_(std::vector<List>()),
        side_{std::vector<Side>(n_), std::vector<Side>(n_)},
        weight_(n_),
        rank_(n_),
        version_(n_, 0),
        mark_(n_, 0) {
    double total = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      representative_[i] = static_cast<Node>(i);
      members_[i] = {static_cast<Node>(i)};
      rank_[i] = i;
      weight_[i] = w[i];
      total += w[i];
    }
    std::vector<List> succ(n_), pred(n_);
    for (std::size_t a = 0; a < n_; ++a) {
      for (const Node b : successors[a]) {
        succ[a].push_back(b);
        pred[b].push_back(static_cast<Node>(a));
        side_[head_side][b].path = std::fmax(side_[head_side][b].path, reach(a, head_side));
      }
    }
    for (std::size_t a = 0; a < n_; ++a) {
      for (List* list : {&succ[a], &pred[a]}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
      }
    }
    succ_ = Adjacency(succ);
    pred_ = Adjacency(pred);
    bound_ = total / static_cast<double>(std::max(threads, 1u));
    for (std::size_t k = n_; k-- > 0;) {
      double t = 0.0;
      for (const Node s : succ_[k]) t = std::fmax(t, reach(s, tail_side));
      side_[tail_side][k].path = t;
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
             !(std::bit_cast<double>(deferred_.front_score()) > bound_)) {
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
        if (score > std::bit_cast<double>(deferred_.front_score())) {
          deferred_.rescore_top(bits(score));
          continue;
        }
        c = deferred_.top();
        deferred_.pop();
      }
      const bool closes = closes_cycle(c.a, c.b);
      if (observer_) observer_->cycle_check(c.a, c.b, closes, succ_.lists());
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
    const double start = std::fmax(side_[head_side][a].path, side_[head_side][b].without(a));
    const double end = std::fmax(side_[tail_side][b].path, side_[tail_side][a].without(b));
    return start + weight_[a] + weight_[b] + end;
  }

  // The path value a group hands to its neighbours on one side: head + weight to its
  // successors, tail + weight to its predecessors.
  double reach(Node x, int side) const { return side_[side][x].path + weight_[x]; }
  // The longest path through a group.
  double through(Node x) const {
    return side_[head_side][x].path + weight_[x] + side_[tail_side][x].path;
  }

  void recompute_reach(Node x) {
    Side& head = side_[head_side][x];
    head.clear_reach();
    for (const Node p : pred_[x]) head.add(p, reach(p, head_side));
    Side& tail = side_[tail_side][x];
    tail.clear_reach();
    for (const Node s : succ_[x]) tail.add(s, reach(s, tail_side));
  }

  void offer(Node a, Node b) {
    if (members_[a].size() > degree(a) && members_[b].size() > degree(b)) return;
    const std::uint64_t common = shared(succ_[a], succ_[b]) + shared(pred_[a], pred_[b]);
    const MergeCandidate c{std::numeric_limits<std::uint64_t>::max() - 1 - common,
                           degree(a) + degree(b) - common - 2,
                           bits(weight_[a] + weight_[b]),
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
    weight_[lo] += weight_[hi];
    affected_.assign(1, lo);
    const std::span<const Node> hi_succ = succ_[hi], hi_pred = pred_[hi];
    affected_.insert(affected_.end(), hi_succ.begin(), hi_succ.end());
    affected_.insert(affected_.end(), hi_pred.begin(), hi_pred.end());
    const Node none = hi;  // never a neighbour of itself
    for (const Node s : hi_succ) pred_.replace(s, hi, s == lo ? none : lo, none);
    for (const Node p : hi_pred) succ_.replace(p, hi, p == lo ? none : lo, none);
    succ_.unite(lo, hi, lo, scratch_);
    pred_.unite(lo, hi, lo, scratch_);
    succ_.clear(hi);
    pred_.clear(hi);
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
    side_[head_side][lo].path = h;
    double t = 0.0;
    for (const Node s : succ_[lo]) t = std::fmax(t, reach(s, tail_side));
    side_[tail_side][lo].path = t;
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
  void propagate(Node from, int side, const Adjacency& next, Order order) {
    std::vector<Side>& sides = side_[side];
    std::uint32_t& stamp = walk_[side];
    if (++stamp == 0) {  // the stamps wrapped: forget every old visit
      for (Side& g : sides) g.mark = 0;
      stamp = 1;
    }
    // The front is kept sorted with the node to take next at its end; it stays short.
    front_.assign(1, {rank_[from], from});
    while (!front_.empty()) {
      const Node x = front_.back().second;
      front_.pop_back();
      const double value = sides[x].path + weight_[x];
      for (const Node y : next[x]) {
        Side& d = sides[y];
        d.raise(x, value);
        if (value > d.path) {
          d.path = value;
          if (d.mark != stamp) {
            d.mark = stamp;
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
  Adjacency succ_, pred_;
  // Per group: its paths and reaches by side, its weight, and its rank (a topological
  // numbering).
  std::vector<Side> side_[2];
  std::vector<double> weight_;
  std::vector<std::uint64_t> rank_;
  std::vector<std::uint32_t> version_;
  std::vector<std::uint64_t> mark_;
  double bound_ = 0.0;
  std::uint64_t search_ = 0;       // the cycle search's visit stamp
  std::uint32_t walk_[2] = {0, 0};  // the propagations' visit stamps, by side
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
