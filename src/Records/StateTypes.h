// The character state's data model: named text variables grouped in sets,
// the five sets held for one character, and the identity they belong to.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick {

// One state set: variable name -> value, ordered by the names' bytes.
using StateSet = std::map<std::string, std::string>;

// One set as a loaded state holds it: the variables are shared by every
// copy of the set and never changed in place; a change copies the set
// first. So copying a loaded state (a snapshot for the
// page-load row, the value a reader takes out of the session's cell) costs
// no more than a few reference counts, whatever the number of variables.
// Reads go through the const map; the changes offered copy when needed.
class SharedStateSet {
 public:
  using key_type = StateSet::key_type;
  using mapped_type = StateSet::mapped_type;
  using value_type = StateSet::value_type;
  using size_type = StateSet::size_type;
  using const_iterator = StateSet::const_iterator;
  using iterator = const_iterator;

  SharedStateSet() = default;
  SharedStateSet(StateSet set) : set_(std::make_shared<StateSet>(std::move(set))) {}  // NOLINT: implicit
  SharedStateSet(std::initializer_list<value_type> values) : SharedStateSet(StateSet(values)) {}

  // The variables; an unset set is empty.
  const StateSet& get() const { return set_ ? *set_ : emptySet(); }
  operator const StateSet&() const { return get(); }  // NOLINT: implicit

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_iterator find(const key_type& name) const { return get().find(name); }
  bool contains(const key_type& name) const { return get().contains(name); }
  size_type count(const key_type& name) const { return get().count(name); }
  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const mapped_type& at(const key_type& name) const { return get().at(name); }

  // Changes. Each gives this copy a set of its own first (a set once made
  // is never changed while another copy, perhaps on another thread, may
  // read it); the reference is good until this copy is copied or changed.
  StateSet& edit() {
    set_ = set_ ? std::make_shared<StateSet>(*set_) : std::make_shared<StateSet>();
    return *set_;
  }
  void insert_or_assign(const key_type& name, const mapped_type& value) { edit().insert_or_assign(name, value); }
  size_type erase(const key_type& name) { return contains(name) ? edit().erase(name) : 0; }
  void clear() { set_.reset(); }
  mapped_type& operator[](const key_type& name) { return edit()[name]; }

  friend bool operator==(const SharedStateSet& a, const SharedStateSet& b) {
    return a.set_ == b.set_ || a.get() == b.get();
  }
  friend bool operator==(const SharedStateSet& a, const StateSet& b) { return a.get() == b; }

 private:
  static const StateSet& emptySet() {
    static const StateSet empty;
    return empty;
  }

  std::shared_ptr<StateSet> set_;  // null: empty; changed only by edit, on a fresh copy
};

// The five held sets of one character, in this order.
struct LoadedState {
  SharedStateSet request;  // memory only; starts empty at every load
  SharedStateSet session;
  SharedStateSet character;
  SharedStateSet ascension;
  SharedStateSet day;
  bool operator==(const LoadedState&) const = default;
};

// What a LoadedState belongs to. Equal when all four fields are equal.
struct StateIdentity {
  std::string characterName;
  long ascensionNumber = 0;
  long daysThisRun = 0;
  std::string sessionId;  // md5_hex of the browser's PHPSESSID value
  bool operator==(const StateIdentity&) const = default;
};

}  // namespace tarnwick
