// PersistentMap<K, V>: an ordered map with structural sharing.
//
// A weight-balanced binary search tree (Adams' balance with the parameters
// delta = 3, gamma = 2, which Hirai and Yamamoto proved correct for insertion
// and deletion alike) of immutable, reference-counted nodes. Copying a map is
// O(1): the copy shares every node. A change copies only the nodes on the
// path to its key ("path copying") and shares the rest; a node that this map
// owns alone (count 1) is changed in place instead, so a run of changes
// after one copy pays for each path once.
//
// Values that are not small trivially copyable types live in their own
// reference-counted box, so copying a node never copies a value: a value is
// copied only when it is changed (get_mut, insert's old value) while another
// map version still shares it.
//
// Iteration is in ascending key order under Less, which must be a strict
// weak order; keys are unique. Size is O(1); look-up, insert, erase and
// get_mut are O(log n); from_sorted builds a perfectly balanced tree in O(n).
//
// Thread safety: a map value is like any value: const methods may run on
// one map from many threads; a non-const method needs exclusive access to
// that map object. Different map objects that share nodes may be used and
// changed from different threads freely. References and iterators into a map
// stay valid until that map object is next changed or destroyed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "smt/ref.h"
#include "util/fault.h"

namespace qvl::smt {

template <typename K, typename V, typename Less = std::less<K>>
class PersistentMap {
  // Values this small and plain are stored in the node itself.
  static constexpr bool kInline = std::is_trivially_copyable_v<V> && sizeof(V) <= 48;

  struct Box : RefCounted {
    template <typename... A>
    explicit Box(A&&... a) : value(std::forward<A>(a)...) {}
    V value;
    static void destroy(const Box* b) { delete b; }
  };
  using Slot = std::conditional_t<kInline, V, Ref<Box>>;

  struct Node : RefCounted {
    Node(K k, Slot s) : size(1), key(std::move(k)), slot(std::move(s)) {}
    uint32_t size;  // entries in this subtree
    Ref<Node> left, right;
    K key;
    Slot slot;
    static void destroy(const Node* n) { delete n; }
  };
  using NodeRef = Ref<Node>;

 public:
  // The tree height is at most log base 4/3 of the entry count plus one,
  // below 80 for any count that fits the 32-bit subtree sizes.
  static constexpr int kMaxHeight = 96;

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<const K&, const V&>;
    using reference = value_type;
    using pointer = void;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    std::pair<const K&, const V&> operator*() const {
      const Node* n = stack_[depth_ - 1];
      return {n->key, value_of(n->slot)};
    }
    const K& key() const { return stack_[depth_ - 1]->key; }
    const V& value() const { return value_of(stack_[depth_ - 1]->slot); }
    iterator& operator++() {
      const Node* n = stack_[--depth_];
      push_left(n->right.get());
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const {
      return depth_ == o.depth_ && (depth_ == 0 || stack_[depth_ - 1] == o.stack_[o.depth_ - 1]);
    }

   private:
    friend class PersistentMap;
    void push(const Node* n) {
      if (depth_ == kMaxHeight) fault("persistent map deeper than its balance allows");
      stack_[depth_++] = n;
    }
    void push_left(const Node* n) {
      for (; n != nullptr; n = n->left.get()) push(n);
    }
    std::array<const Node*, kMaxHeight> stack_{};
    int depth_ = 0;
  };

  PersistentMap() = default;

  // Builds from entries sorted by key with no key twice (checked: a fault
  // otherwise); O(n), perfectly balanced.
  static PersistentMap from_sorted(std::vector<std::pair<K, V>> entries) {
    for (size_t i = 1; i < entries.size(); ++i)
      if (!less(entries[i - 1].first, entries[i].first)) fault("from_sorted needs strictly ascending keys");
    if (entries.size() > UINT32_MAX) fault("persistent map too large");
    PersistentMap m;
    m.root_ = build(entries, 0, entries.size());
    return m;
  }

  size_t size() const { return root_ ? root_->size : 0; }
  bool empty() const { return !root_; }

  const V* find(const K& key) const {
    const Node* n = root_.get();
    while (n != nullptr) {
      const int c = cmp(key, n->key);
      if (c < 0)
        n = n->left.get();
      else if (c > 0)
        n = n->right.get();
      else
        return &value_of(n->slot);
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // out[i] = find(*keys[i]) for each of the n keys. The n walks advance
  // side by side, one level at a time, and the node each walk reads next is
  // prefetched, so that the cache misses of the look-ups overlap instead of
  // following one another down the tree (a flush looks up thousands of
  // scattered keys in a map far larger than the caches).
  void find_each(const K* const* keys, size_t n, const V** out) const {
    constexpr size_t kWays = 16;
    const Node* at[kWays];
    for (size_t base = 0; base < n; base += kWays) {
      const size_t m = n - base < kWays ? n - base : kWays;
      size_t live = 0;
      for (size_t i = 0; i < m; ++i) {
        at[i] = root_.get();
        out[base + i] = nullptr;
        if (at[i] != nullptr) ++live;
      }
      while (live > 0) {
        for (size_t i = 0; i < m; ++i) {
          const Node* t = at[i];
          if (t == nullptr) continue;
          const int c = cmp(*keys[base + i], t->key);
          if (c == 0) {
            out[base + i] = &value_of(t->slot);
            at[i] = nullptr;
            --live;
            continue;
          }
          t = c < 0 ? t->left.get() : t->right.get();
          at[i] = t;
          if (t == nullptr) {
            --live;
            continue;
          }
          __builtin_prefetch(t);
          __builtin_prefetch(reinterpret_cast<const char*>(t) + sizeof(Node) - 1);
        }
      }
    }
  }

  // The entry with the smallest / largest key; nullptr when empty.
  const K* first_key() const { return extreme(false); }
  const K* last_key() const { return extreme(true); }

  iterator begin() const {
    iterator it;
    it.push_left(root_.get());
    return it;
  }
  iterator end() const { return iterator(); }
  // The iterator at the entry of rank i in key order (end() when i is not
  // below size()); O(log n) through the subtree sizes.
  iterator at_rank(size_t i) const {
    iterator it;
    for (const Node* n = root_.get(); n != nullptr;) {
      const size_t left = n->left ? n->left->size : 0;
      if (i < left) {
        it.push(n);
        n = n->left.get();
      } else if (i == left) {
        it.push(n);
        break;
      } else {
        i -= left + 1;
        n = n->right.get();
      }
    }
    return it;
  }
  // The first entry whose key is not less than `key`.
  iterator lower_bound(const K& key) const {
    iterator it;
    for (const Node* n = root_.get(); n != nullptr;) {
      if (less(n->key, key)) {
        n = n->right.get();
      } else {
        it.push(n);
        n = n->left.get();
      }
    }
    return it;
  }

  // Stores the value under the key; returns the value it replaces.
  std::optional<V> insert(K key, V value) {
    std::optional<V> old;
    Put op{&value, &old};
    root_ = put(std::move(root_), key, op);
    return old;
  }
  // As insert, without handing back the replaced value (which saves its
  // copy when another version shares it). True when a value was replaced.
  bool set(K key, V value) {
    Put op{&value, nullptr};
    root_ = put(std::move(root_), key, op);
    return op.replaced;
  }

  // Removes the key; returns its value, or nullopt when it was absent (the
  // map is then untouched). The value is copied only when another version
  // still shares it.
  std::optional<V> take(const K& key) {
    if (!contains(key)) return std::nullopt;
    std::optional<V> out;
    root_ = del(std::move(root_), key, &out);
    return out;
  }
  // As take, without handing back the value (never copies it). True when
  // the key was present.
  bool erase(const K& key) {
    if (!contains(key)) return false;
    root_ = del(std::move(root_), key, nullptr);
    return true;
  }

  // Mutable access to the value under the key, or nullptr when absent. The
  // path and the value are made this map's own first.
  V* get_mut(const K& key) {
    if (!contains(key)) return nullptr;
    return get_mut_present(key);
  }
  // The same for a key the caller has just found present (an absent key is
  // an InternalFault); saves the look-up.
  V* get_mut_present(const K& key) {
    V* out = nullptr;
    root_ = own_path(std::move(root_), key, out);
    return out;
  }

  // The value under the key, inserting make() first when absent.
  template <typename F>
  V& get_or_insert_with(const K& key, F&& make) {
    if (V* v = get_mut(key)) return *v;
    V made = std::invoke(std::forward<F>(make));
    Put op{&made, nullptr};
    root_ = put(std::move(root_), key, op);
    return *op.where;
  }

  void clear() { root_ = nullptr; }
  void swap(PersistentMap& other) noexcept { std::swap(root_, other.root_); }

  // Whether two maps share their whole tree (a copy not changed since).
  bool shares_root_with(const PersistentMap& other) const { return root_ == other.root_; }

  // Checks order, sizes and balance of the whole tree (tests).
  bool check_invariants() const {
    const K* prev = nullptr;
    return check(root_.get(), prev) >= 0;
  }
  int height() const { return height_of(root_.get()); }

 private:
  static bool less(const K& a, const K& b) { return Less{}(a, b); }
  // <0, 0 or >0: one comparison of the keys where they have <=> and the
  // order is the default one, two otherwise.
  static int cmp(const K& a, const K& b) {
    if constexpr (std::is_same_v<Less, std::less<K>> && requires(const K& x, const K& y) {
                    { x <=> y } -> std::convertible_to<std::strong_ordering>;
                  }) {
      const auto c = a <=> b;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return less(a, b) ? -1 : (less(b, a) ? 1 : 0);
    }
  }
  static const V& value_of(const Slot& s) {
    if constexpr (kInline)
      return s;
    else
      return s->value;
  }
  static Slot make_slot(V&& v) {
    if constexpr (kInline)
      return Slot(std::move(v));
    else
      return Ref<Box>::make(std::move(v));
  }

  // A node this map may change in place: the node itself when it is owned
  // only through `n`, else a copy that shares the children and the value.
  static NodeRef own(NodeRef n) {
    if (n.unique()) return n;
    NodeRef c = NodeRef::make(n->key, n->slot);
    c->size = n->size;
    c->left = n->left;
    c->right = n->right;
    return c;
  }
  // Mutable access to the value of a node this map owns.
  static V& own_value(Node& n) {
    if constexpr (kInline) {
      return n.slot;
    } else {
      if (!n.slot.unique()) n.slot = Ref<Box>::make(n.slot->value);
      return n.slot->value;
    }
  }
  // The value of a node being removed: moved out when nothing else shares
  // it, copied otherwise.
  static V take_value(NodeRef& n) {
    if constexpr (kInline) {
      return n->slot;
    } else {
      if (n.unique() && n->slot.unique()) return std::move(n->slot->value);
      return n->slot->value;
    }
  }

  static uint64_t weight(const NodeRef& n) { return (n ? uint64_t{n->size} : 0) + 1; }
  static void resize(Node& n) {
    uint64_t s = uint64_t{n.left ? n.left->size : 0} + (n.right ? n.right->size : 0) + 1;
    if (s > UINT32_MAX) fault("persistent map too large");
    n.size = static_cast<uint32_t>(s);
  }

  static NodeRef rotate_left(NodeRef t) {
    NodeRef r = own(std::move(t->right));
    t->right = std::move(r->left);
    resize(*t);
    r->left = std::move(t);
    resize(*r);
    return r;
  }
  static NodeRef rotate_right(NodeRef t) {
    NodeRef l = own(std::move(t->left));
    t->left = std::move(l->right);
    resize(*t);
    l->right = std::move(t);
    resize(*l);
    return l;
  }

  // Restores the balance of an owned node whose subtrees changed by one
  // entry at most; recomputes its size.
  static NodeRef balance(NodeRef t) {
    const uint64_t wl = weight(t->left), wr = weight(t->right);
    if (wr > 3 * wl) {
      if (weight(t->right->left) >= 2 * weight(t->right->right))
        t->right = rotate_right(own(std::move(t->right)));
      return rotate_left(std::move(t));
    }
    if (wl > 3 * wr) {
      if (weight(t->left->right) >= 2 * weight(t->left->left)) t->left = rotate_left(own(std::move(t->left)));
      return rotate_right(std::move(t));
    }
    resize(*t);
    return t;
  }

  struct Put {
    V* value;
    std::optional<V>* old;  // receives the replaced value when not null
    bool replaced = false;
    V* where = nullptr;  // the stored value; nodes this map owns never move
  };

  static NodeRef put(NodeRef t, const K& key, Put& op);

  // Removes the smallest entry of a non-empty subtree into (key, slot).
  static NodeRef del_min(NodeRef t, K& key, Slot& slot);

  // Precondition: the key is present.
  static NodeRef del(NodeRef t, const K& key, std::optional<V>* out);

  // Precondition: the key is present.
  static NodeRef own_path(NodeRef t, const K& key, V*& out);

  static NodeRef build(std::vector<std::pair<K, V>>& e, size_t lo, size_t hi);

  const K* extreme(bool right) const {
    const Node* n = root_.get();
    if (n == nullptr) return nullptr;
    for (;;) {
      const Node* next = right ? n->right.get() : n->left.get();
      if (next == nullptr) return &n->key;
      n = next;
    }
  }

  // The subtree's height, or -1 when it breaks an invariant.
  static int check(const Node* n, const K*& prev) {
    if (n == nullptr) return 0;
    const int hl = check(n->left.get(), prev);
    if (hl < 0) return -1;
    if (prev != nullptr && !less(*prev, n->key)) return -1;
    prev = &n->key;
    const int hr = check(n->right.get(), prev);
    if (hr < 0) return -1;
    const uint64_t wl = weight(n->left), wr = weight(n->right);
    if (n->size != wl + wr - 1) return -1;
    if (wl > 3 * wr || wr > 3 * wl) return -1;
    return 1 + std::max(hl, hr);
  }
  static int height_of(const Node* n) {
    return n == nullptr ? 0 : 1 + std::max(height_of(n->left.get()), height_of(n->right.get()));
  }

  NodeRef root_;
};

// The recursive updates, defined out of the class (not inline): a module
// that instantiates a map for its own tables once (extern template) spares
// every unit that changes them from compiling these again.
template <typename K, typename V, typename Less>
typename PersistentMap<K, V, Less>::NodeRef PersistentMap<K, V, Less>::put(NodeRef t, const K& key, Put& op) {
  if (!t) {
    NodeRef n = NodeRef::make(key, make_slot(std::move(*op.value)));
    op.where = &own_value(*n);
    return n;
  }
  const int c = cmp(key, t->key);
  if (c < 0) {
    t = own(std::move(t));
    t->left = put(std::move(t->left), key, op);
  } else if (c > 0) {
    t = own(std::move(t));
    t->right = put(std::move(t->right), key, op);
  } else {
    if (op.old != nullptr) *op.old = take_value(t);
    t = own(std::move(t));
    t->slot = make_slot(std::move(*op.value));
    op.where = &own_value(*t);
    op.replaced = true;
    return t;
  }
  return op.replaced ? std::move(t) : balance(std::move(t));
}

template <typename K, typename V, typename Less>
typename PersistentMap<K, V, Less>::NodeRef PersistentMap<K, V, Less>::del_min(NodeRef t, K& key,
                                                                               Slot& slot) {
  if (!t->left) {
    key = t->key;
    slot = t->slot;
    return t->right;
  }
  t = own(std::move(t));
  t->left = del_min(std::move(t->left), key, slot);
  return balance(std::move(t));
}

template <typename K, typename V, typename Less>
typename PersistentMap<K, V, Less>::NodeRef PersistentMap<K, V, Less>::del(NodeRef t, const K& key,
                                                                           std::optional<V>* out) {
  if (!t) fault("persistent map lost a key it holds");
  const int c = cmp(key, t->key);
  if (c < 0) {
    t = own(std::move(t));
    t->left = del(std::move(t->left), key, out);
    return balance(std::move(t));
  }
  if (c > 0) {
    t = own(std::move(t));
    t->right = del(std::move(t->right), key, out);
    return balance(std::move(t));
  }
  if (out != nullptr) *out = take_value(t);
  if (!t->left) return t->right;
  if (!t->right) return t->left;
  t = own(std::move(t));
  t->right = del_min(std::move(t->right), t->key, t->slot);
  return balance(std::move(t));
}

template <typename K, typename V, typename Less>
typename PersistentMap<K, V, Less>::NodeRef PersistentMap<K, V, Less>::own_path(NodeRef t, const K& key,
                                                                                V*& out) {
  if (!t) fault("persistent map lost a key it holds");
  t = own(std::move(t));
  const int c = cmp(key, t->key);
  if (c < 0)
    t->left = own_path(std::move(t->left), key, out);
  else if (c > 0)
    t->right = own_path(std::move(t->right), key, out);
  else
    out = &own_value(*t);
  return t;
}

template <typename K, typename V, typename Less>
typename PersistentMap<K, V, Less>::NodeRef PersistentMap<K, V, Less>::build(std::vector<std::pair<K, V>>& e,
                                                                             size_t lo, size_t hi) {
  if (lo == hi) return nullptr;
  const size_t mid = lo + (hi - lo) / 2;
  NodeRef n = NodeRef::make(std::move(e[mid].first), make_slot(std::move(e[mid].second)));
  n->left = build(e, lo, mid);
  n->right = build(e, mid + 1, hi);
  n->size = static_cast<uint32_t>(hi - lo);
  return n;
}

// A forward iterator over one part of each entry that a PersistentMap
// iterator `It` visits: `kPart` is `&It::key` or `&It::value`, for the views
// that show the keys alone or the values alone. Valid as long as `It` is.
template <typename It, typename T, const T& (It::*kPart)() const>
class PartIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using reference = const T&;
  using pointer = const T*;
  using difference_type = std::ptrdiff_t;

  PartIterator() = default;
  explicit PartIterator(It it) : it_(it) {}
  const T& operator*() const { return (it_.*kPart)(); }
  const T* operator->() const { return &(it_.*kPart)(); }
  PartIterator& operator++() {
    ++it_;
    return *this;
  }
  PartIterator operator++(int) {
    PartIterator old = *this;
    ++it_;
    return old;
  }
  bool operator==(const PartIterator& o) const { return it_ == o.it_; }

 private:
  It it_;
};

}  // namespace qvl::smt
