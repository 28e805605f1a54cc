#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/optionspec.h"

namespace vantal {

// The typed store of settings: booleans, 32-bit integers, texts and 32-bit
// floats, each map independent of the others (one key may hold a value of
// several kinds). Keys are either a declared option's OptionSpec (hashed by
// its address) or a written name; the two sorts never compare equal. Children
// are owned and ordered by byte-wise comparison of their names.
//
// A read takes the first entry of its kind that it finds, looking in
//   1. this dictionary's own values (a read-through copy: its source's),
//   2. the dictionaries added with AddLookup, in the order added (their own
//      values only),
//   3. the parent, in the same way, and so on up to the root.
// The entry found is marked read, so that a component can prove that every
// setting of a parsed text was used (RejectUnreadOptions).
//
// The three ways to copy one:
//   copy constructor  reads through: the copy (and every child of it)
//                     searches the source's maps and sets the source's read
//                     flags; values stored into the copy land in its own maps,
//                     which its reads do not search. Must not outlive the
//                     source.
//   DetachedCopy      holds its own values: later changes of the source do
//                     not reach it, its reads mark nothing there.
//   move              the moved dictionary goes on reading its own maps.
//
// Threads: no lock. Any number of threads may read one dictionary (and its
// ancestors) at once: a read only finds and sets an atomic read flag. Writes
// (Store*, Writable*, CreateSubdict, ParseConfigText, assignment) need that no
// other thread reads or writes the same dictionary or a copy of it meanwhile;
// the owner keeps them apart.
class OptionsDict {
 public:
  // A key as a parameter: a record or a name. Holds a view of the name, so
  // it is only a parameter type, never stored.
  class Key {
   public:
    Key(const OptionSpec& spec) : spec_(&spec) {}  // NOLINT: implicit by design.
    Key(std::string_view name) : name_(name) {}    // NOLINT
    Key(const char* name) : name_(name) {}         // NOLINT
    Key(const std::string& name) : name_(name) {}  // NOLINT
    const OptionSpec* spec() const { return spec_; }
    std::string_view name() const { return name_; }
    // How the key is shown in messages: the long flag of a record, else the name.
    std::string Text() const;

   private:
    const OptionSpec* spec_ = nullptr;
    std::string_view name_;
  };

  explicit OptionsDict(const OptionsDict* parent = nullptr);
  OptionsDict(const OptionsDict& other);
  OptionsDict& operator=(const OptionsDict& other);
  OptionsDict(OptionsDict&& other) noexcept;
  OptionsDict& operator=(OptionsDict&& other) noexcept;
  ~OptionsDict();

  // A copy that holds its own copies of the values this dictionary reads
  // itself (and of its children): unlike a read-through copy, later changes
  // here do not reach it and its reads mark nothing here. The parent is
  // shared and must outlive the copy; for a dictionary whose parent holds
  // only declared defaults, the copy keeps the settings of this moment.
  OptionsDict DetachedCopy() const;

  // Reads: this dictionary, then its ancestors. The entry found is marked
  // read. Read* throws Exception "Key [<key>] was not set in options." when
  // no dictionary of the chain holds the key in that kind; Get*Or returns the
  // given default and stores nothing.
  int ReadInt(const Key& key) const;
  bool ReadBool(const Key& key) const;
  std::string ReadText(const Key& key) const;
  float ReadFloat(const Key& key) const;
  int GetIntOr(const Key& key, int default_value) const;
  bool GetBoolOr(const Key& key, bool default_value) const;
  std::string GetStringOr(const Key& key, const std::string& default_value) const;
  float GetFloatOr(const Key& key, float default_value) const;

  // This dictionary only (no ancestors); the entry found is marked read.
  std::optional<int> FindLocalInt(const Key& key) const;
  std::optional<bool> FindLocalBool(const Key& key) const;
  std::optional<std::string> FindLocalText(const Key& key) const;
  std::optional<float> FindLocalFloat(const Key& key) const;

  // A reference to this dictionary's own entry, created holding 0, false,
  // "" or 0.0 when absent, and marked read (declared defaults count as read).
  // Stays valid while the dictionary lives.
  int& WritableInt(const Key& key);
  bool& WritableBool(const Key& key);
  std::string& WritableText(const Key& key);
  float& WritableFloat(const Key& key);

  // Sets this dictionary's own entry; its read flag is cleared.
  void StoreInt(const Key& key, int value);
  void StoreBool(const Key& key, bool value);
  void StoreText(const Key& key, const std::string& value);
  void StoreFloat(const Key& key, float value);

  // True when no dictionary from this one up to, not including, the root
  // holds a boolean under the key (so the key was not given in a parsed text).
  // Marks nothing read.
  bool LeftAtDefault(const Key& key) const;

  // Adds an empty child whose parent is this dictionary. Throws Exception
  // "Subdictionary already exists: <name>" when the name is taken.
  OptionsDict& CreateSubdict(const std::string& name);
  // Throws Exception "Subdictionary not found: <name>".
  const OptionsDict& FindSubdict(const std::string& name) const;
  OptionsDict& FindSubdict(const std::string& name);
  bool HasSubdict(const std::string& name) const;
  // The children's names in byte order.
  std::vector<std::string> SubdictNames() const;

  // Makes reads of this dictionary search `other`'s values after its own and
  // before the parent's, in the order such dictionaries were added (a
  // self-play player's colour context also consults the top-level context of
  // its colour). Only `other`'s own values are searched, not its ancestors.
  // `other` must outlive this dictionary. Read-through copies search the same
  // dictionaries; a DetachedCopy has none (its owner adds them again).
  void AddLookup(const OptionsDict& other);

  // Adds the values and children written in a nested options text, e.g.
  // "backend=cudnn,(gpu=0),(gpu=1)". Throws Exception on the first error;
  // what was added before it stays. (Implemented in configtextparser.cc.)
  void ParseConfigText(const std::string& text);

  // Throws Exception "Unknown <kind> option: <prefix.><key>" for the first
  // unread entry of this dictionary (kinds in the order boolean, integer,
  // floating point, string; within a kind the smallest key text), and then of
  // each child in order with its name appended to the prefix. Ancestors are
  // not examined.
  void RejectUnreadOptions(const std::string& prefix = "") const;

 private:
  // The read flag: only ever set by readers, so several threads may set it.
  class ReadFlag {
   public:
    ReadFlag() : read_(false) {}
    ReadFlag(const ReadFlag& other) : read_(other.IsSet()) {}
    ReadFlag& operator=(const ReadFlag& other) {
      read_.store(other.IsSet(), std::memory_order_relaxed);
      return *this;
    }
    void Set() const {
      // Test first so that readers of a hot entry do not fight over its line.
      if (!read_.load(std::memory_order_relaxed)) read_.store(true, std::memory_order_relaxed);
    }
    void Clear() { read_.store(false, std::memory_order_relaxed); }
    bool IsSet() const { return read_.load(std::memory_order_relaxed); }

   private:
    mutable std::atomic<bool> read_;
  };

  template <typename T>
  struct Entry {
    ReadFlag read;  // Clear when created.
    T value{};
  };

  // The owning form of a key, as stored in the maps.
  struct StoredKey {
    const OptionSpec* spec = nullptr;
    std::string name;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(const Key& key) const { return Hash(key.spec(), key.name()); }
    size_t operator()(const StoredKey& key) const { return Hash(key.spec, key.name); }
    static size_t Hash(const OptionSpec* spec, std::string_view name) {
      return spec ? std::hash<const void*>()(spec) : std::hash<std::string_view>()(name);
    }
  };
  struct KeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Spec(a) == Spec(b) && (Spec(a) != nullptr || Name(a) == Name(b));
    }
    static const OptionSpec* Spec(const Key& k) { return k.spec(); }
    static const OptionSpec* Spec(const StoredKey& k) { return k.spec; }
    static std::string_view Name(const Key& k) { return k.name(); }
    static std::string_view Name(const StoredKey& k) { return k.name; }
  };
  template <typename T>
  using Map = std::unordered_map<StoredKey, Entry<T>, KeyHash, KeyEqual>;

  template <typename T>
  Map<T>& MapOf();
  template <typename T>
  const Map<T>& MapOf() const;
  // The dictionary whose maps reads of this one search (itself unless copied).
  const OptionsDict& Source() const { return source_ ? *source_ : *this; }
  // The entry of this dictionary's own values (its source's), or null.
  template <typename T>
  const Entry<T>* FindInValues(const Key& key) const;
  template <typename T>
  const Entry<T>* FindInChain(const Key& key) const;
  template <typename T>
  const T& Read(const Key& key) const;
  template <typename T>
  std::optional<T> FindLocal(const Key& key) const;
  template <typename T>
  T& Writable(const Key& key);
  template <typename T>
  void Store(const Key& key, T value);
  void AdoptChildren(const OptionsDict* old_parent);

  Map<bool> bools_;
  Map<int> ints_;
  Map<std::string> texts_;
  Map<float> floats_;
  const OptionsDict* parent_ = nullptr;
  std::map<std::string, OptionsDict, std::less<>> children_;
  // The lookup list reduced to what it can hold: this dictionary itself
  // (nullptr), or the dictionary this one was copied from.
  const OptionsDict* source_ = nullptr;
  // Dictionaries searched after this one's values, before the parent (AddLookup).
  std::vector<const OptionsDict*> lookups_;
};

}  // namespace vantal
