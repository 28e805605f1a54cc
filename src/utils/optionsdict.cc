/*
 * Stores option values in one map per type and resolves reads through a chain of dictionaries. A
 * read looks in the dictionary's own values, then in its lookups, then does the same in the
 * parent. Writes touch only the dictionary they are called on. Each entry carries a read mark:
 * finding a value sets it and storing one clears it, so RejectUnreadOptions, run after the options
 * were consumed, can report the keys nobody asked for. Parents, lookups and copy sources are plain
 * pointers, so those dictionaries must outlive their users.
 */
#include "utils/optionsdict.h"

#include <algorithm>

#include "utils/exception.h"

namespace vantal {

std::string OptionsDict::Key::Text() const {
  return spec_ ? std::string(spec_->long_flag) : std::string(name_);
}

OptionsDict::OptionsDict(const OptionsDict* parent) : parent_(parent) {}

// source_ takes other.Source() rather than other itself, so a copy of a copy refers to the same
// source as the first copy. Children are copied with the parent pointers they had; only moves and
// DetachedCopy repoint them.
OptionsDict::OptionsDict(const OptionsDict& other)
    : bools_(other.bools_),
      ints_(other.ints_),
      texts_(other.texts_),
      floats_(other.floats_),
      parent_(other.parent_),
      children_(other.children_),
      source_(&other.Source()) {}

OptionsDict& OptionsDict::operator=(const OptionsDict& other) {
  if (this == &other) return *this;
  bools_ = other.bools_;
  ints_ = other.ints_;
  texts_ = other.texts_;
  floats_ = other.floats_;
  parent_ = other.parent_;
  children_ = other.children_;
  source_ = &other.Source();
  lookups_.clear();  // Reads go through the source's list now.
  return *this;
}

OptionsDict::OptionsDict(OptionsDict&& other) noexcept
    : bools_(std::move(other.bools_)),
      ints_(std::move(other.ints_)),
      texts_(std::move(other.texts_)),
      floats_(std::move(other.floats_)),
      parent_(other.parent_),
      children_(std::move(other.children_)),
      source_(other.source_),
      lookups_(std::move(other.lookups_)) {
  // The moved children still hold the old address as their parent; without this step their lookups
  // would walk into the moved-from object.
  AdoptChildren(&other);
}

OptionsDict& OptionsDict::operator=(OptionsDict&& other) noexcept {
  if (this == &other) return *this;
  bools_ = std::move(other.bools_);
  ints_ = std::move(other.ints_);
  texts_ = std::move(other.texts_);
  floats_ = std::move(other.floats_);
  parent_ = other.parent_;
  children_ = std::move(other.children_);
  source_ = other.source_;
  lookups_ = std::move(other.lookups_);
  AdoptChildren(&other);
  return *this;
}

OptionsDict::~OptionsDict() = default;

// Builds a dictionary that holds its own values instead of referring to a source. It keeps the
// parent, but neither the lookups nor the read marks are carried over. Children are detached
// recursively.
OptionsDict OptionsDict::DetachedCopy() const {
  const OptionsDict& source = Source();
  OptionsDict copy(parent_);
  const auto copy_values = [](const auto& from, auto& to) {
    for (const auto& [key, entry] : from) to[key].value = entry.value;
  };
  copy_values(source.bools_, copy.bools_);
  copy_values(source.ints_, copy.ints_);
  copy_values(source.texts_, copy.texts_);
  copy_values(source.floats_, copy.floats_);
  for (const auto& [name, child] : source.children_) {
    OptionsDict& adopted = copy.children_.emplace(name, child.DetachedCopy()).first->second;
    // The child's detached copy still names its former parent. Should returning the result move
    // it, the move constructor repoints the children once more.
    adopted.parent_ = &copy;
  }
  return copy;
}

// Children created in a moved dictionary follow it to its new address.
void OptionsDict::AdoptChildren(const OptionsDict* old_parent) {
  for (auto& [name, child] : children_) {
    // Children whose parent is some other dictionary, as after a copy, keep it.
    if (child.parent_ == old_parent) child.parent_ = this;
  }
}

template <>
OptionsDict::Map<bool>& OptionsDict::MapOf<bool>() {
  return bools_;
}
template <>
OptionsDict::Map<int>& OptionsDict::MapOf<int>() {
  return ints_;
}
template <>
OptionsDict::Map<std::string>& OptionsDict::MapOf<std::string>() {
  return texts_;
}
template <>
OptionsDict::Map<float>& OptionsDict::MapOf<float>() {
  return floats_;
}
template <typename T>
const OptionsDict::Map<T>& OptionsDict::MapOf() const {
  // Reuses the non-const specializations; the result is const again, so nothing can be changed
  // through it.
  return const_cast<OptionsDict*>(this)->MapOf<T>();
}

template <typename T>
const OptionsDict::Entry<T>* OptionsDict::FindInValues(const Key& key) const {
  const auto& map = Source().MapOf<T>();
  const auto it = map.find(key);
  if (it == map.end()) return nullptr;
  // The mark is set even though the method is const, and it lands on the entry in Source(), where
  // the value was found.
  it->second.read.Set();
  return &it->second;
}

// The nearest value wins: a key present in both a lookup and the parent comes from the lookup.
// Lookups are tried in the order they were added, and only for their own values; their parents and
// their own lookups are not followed.
template <typename T>
const OptionsDict::Entry<T>* OptionsDict::FindInChain(const Key& key) const {
  for (const OptionsDict* dict = this; dict != nullptr; dict = dict->parent_) {
    if (const Entry<T>* entry = dict->FindInValues<T>(key)) return entry;
    for (const OptionsDict* other : dict->Source().lookups_) {
      if (const Entry<T>* entry = other->FindInValues<T>(key)) return entry;
    }
  }
  return nullptr;
}

template <typename T>
const T& OptionsDict::Read(const Key& key) const {
  const Entry<T>* entry = FindInChain<T>(key);
  // The type is part of the search: a key stored as an int is not found by a bool read and ends
  // here.
  if (!entry) throw Exception("Key [" + key.Text() + "] was not set in options.");
  return entry->value;
}

// Ignores parents and lookups, but a hit still counts as a read.
template <typename T>
std::optional<T> OptionsDict::FindLocal(const Key& key) const {
  const Entry<T>* entry = FindInValues<T>(key);
  if (!entry) return std::nullopt;
  return entry->value;
}

// Hands out a reference to this dictionary's own entry, creating it if needed; a parent's value is
// neither copied nor changed.
template <typename T>
T& OptionsDict::Writable(const Key& key) {
  auto& map = MapOf<T>();
  auto it = map.find(key);
  if (it == map.end()) {
    // The owning StoredKey, with its string, is built only when a new entry is needed; the search
    // itself uses the caller's Key.
    it = map.emplace(StoredKey{key.spec(), std::string(key.name())}, Entry<T>{}).first;
  }
  // Marked as read at once, since later use through the reference cannot be seen here.
  it->second.read.Set();
  return it->second.value;
}

template <typename T>
void OptionsDict::Store(const Key& key, T value) {
  auto& map = MapOf<T>();
  auto it = map.find(key);
  if (it == map.end()) {
    it = map.emplace(StoredKey{key.spec(), std::string(key.name())}, Entry<T>{}).first;
  }
  it->second.value = std::move(value);
  // A new value has to be read again: storing, reading and storing once more leaves the option
  // unread.
  it->second.read.Clear();
}

int OptionsDict::ReadInt(const Key& key) const { return Read<int>(key); }
bool OptionsDict::ReadBool(const Key& key) const { return Read<bool>(key); }
std::string OptionsDict::ReadText(const Key& key) const { return Read<std::string>(key); }
float OptionsDict::ReadFloat(const Key& key) const { return Read<float>(key); }

// Unlike ReadInt, a key missing from the whole chain is no error here; the same holds for the
// three getters below.
int OptionsDict::GetIntOr(const Key& key, int default_value) const {
  const auto* entry = FindInChain<int>(key);
  return entry ? entry->value : default_value;
}
bool OptionsDict::GetBoolOr(const Key& key, bool default_value) const {
  const auto* entry = FindInChain<bool>(key);
  return entry ? entry->value : default_value;
}
std::string OptionsDict::GetStringOr(const Key& key, const std::string& default_value) const {
  const auto* entry = FindInChain<std::string>(key);
  return entry ? entry->value : default_value;
}
float OptionsDict::GetFloatOr(const Key& key, float default_value) const {
  const auto* entry = FindInChain<float>(key);
  return entry ? entry->value : default_value;
}

std::optional<int> OptionsDict::FindLocalInt(const Key& key) const { return FindLocal<int>(key); }
std::optional<bool> OptionsDict::FindLocalBool(const Key& key) const {
  return FindLocal<bool>(key);
}
std::optional<std::string> OptionsDict::FindLocalText(const Key& key) const {
  return FindLocal<std::string>(key);
}
std::optional<float> OptionsDict::FindLocalFloat(const Key& key) const {
  return FindLocal<float>(key);
}

int& OptionsDict::WritableInt(const Key& key) { return Writable<int>(key); }
bool& OptionsDict::WritableBool(const Key& key) { return Writable<bool>(key); }
std::string& OptionsDict::WritableText(const Key& key) { return Writable<std::string>(key); }
float& OptionsDict::WritableFloat(const Key& key) { return Writable<float>(key); }

void OptionsDict::StoreInt(const Key& key, int value) { Store<int>(key, value); }
void OptionsDict::StoreBool(const Key& key, bool value) { Store<bool>(key, value); }
void OptionsDict::StoreText(const Key& key, const std::string& value) {
  Store<std::string>(key, value);
}
void OptionsDict::StoreFloat(const Key& key, float value) { Store<float>(key, value); }

// Looks for a bool entry anywhere below the root. The dictionary without a parent is not searched,
// so a value there counts as the default, and calling this on the root gives true. Presence alone
// decides: a child that stores the same value as the root still gives false. The maps are searched
// directly, so no read mark is set.
bool OptionsDict::LeftAtDefault(const Key& key) const {
  for (const OptionsDict* dict = this; dict->parent_ != nullptr; dict = dict->parent_) {
    const auto& bools = dict->Source().bools_;
    if (bools.find(key) != bools.end()) return false;
    for (const OptionsDict* other : dict->Source().lookups_) {
      if (other->Source().bools_.contains(key)) return false;
    }
  }
  return true;
}

OptionsDict& OptionsDict::CreateSubdict(const std::string& name) {
  // The child gets this dictionary as its parent, so its reads fall back to the values here. For a
  // name already taken, try_emplace leaves the existing child untouched before the throw.
  const auto [it, inserted] = children_.try_emplace(name, this);
  if (!inserted) throw Exception("Subdictionary already exists: " + name);
  return it->second;
}

// Searches direct children only; the name is not split at dots.
const OptionsDict& OptionsDict::FindSubdict(const std::string& name) const {
  const auto it = children_.find(name);
  if (it == children_.end()) throw Exception("Subdictionary not found: " + name);
  return it->second;
}

OptionsDict& OptionsDict::FindSubdict(const std::string& name) {
  const auto it = children_.find(name);
  if (it == children_.end()) throw Exception("Subdictionary not found: " + name);
  return it->second;
}

// Keeps only the address, and the position in the list sets the search order.
void OptionsDict::AddLookup(const OptionsDict& other) { lookups_.push_back(&other); }

bool OptionsDict::HasSubdict(const std::string& name) const { return children_.contains(name); }

std::vector<std::string> OptionsDict::SubdictNames() const {
  std::vector<std::string> names;
  names.reserve(children_.size());
  for (const auto& [name, child] : children_) names.push_back(name);
  return names;
}

namespace {
// The smallest key text among the unread entries of one map, if any.
template <typename MapT>
std::optional<std::string> FirstUnread(const MapT& map) {
  std::optional<std::string> first;
  for (const auto& [key, entry] : map) {
    if (entry.read.IsSet()) continue;
    // Comparing the texts makes the reported key independent of the map's order: with "threads"
    // and "nodes" both unread, "nodes" is named.
    std::string text = key.spec ? std::string(key.spec->long_flag) : key.name;
    if (!first || text < *first) first = std::move(text);
  }
  return first;
}
}  // namespace

// Throws for the first unread key, going through booleans, integers, floats and strings here
// before the children. Only values stored in this dictionary and its children are checked, not
// those of parents or lookups.
void OptionsDict::RejectUnreadOptions(const std::string& prefix) const {
  const std::string path = prefix.empty() ? "" : prefix + ".";
  const auto reject = [&](const char* word, const std::optional<std::string>& key) {
    if (key) throw Exception(std::string("Unknown ") + word + " option: " + path + *key);
  };
  reject("boolean", FirstUnread(bools_));
  reject("integer", FirstUnread(ints_));
  reject("floating point", FirstUnread(floats_));
  reject("string", FirstUnread(texts_));
  // The path grows by one name per level: an unread integer "c" in child "b" of child "a" is
  // reported as "a.b.c" when the first prefix is empty.
  for (const auto& [name, child] : children_) child.RejectUnreadOptions(path + name);
}

}  // namespace vantal
