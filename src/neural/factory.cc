#include "neural/factory.h"

#include <algorithm>

#include "neural/net_message.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace vantal {
namespace {

bool InRegistryOrder(const BackendFactory::Entry& a, const BackendFactory::Entry& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.name < b.name;  // std::string compares bytes; a prefix sorts first.
}

// How deep the current thread is inside CreateBackend (wrappers create their
// sub-backends through it, so this is the nesting of wrapper backends).
thread_local int creation_depth = 0;

class CreationDepthGuard {
 public:
  explicit CreationDepthGuard(const std::string& name) {
    if (creation_depth >= BackendFactory::kMaxNestingDepth) {
      throw Exception("Backend [" + name + "] nested more than " +
                      std::to_string(BackendFactory::kMaxNestingDepth) +
                      " levels deep; does its backend options text name itself?");
    }
    ++creation_depth;
  }
  ~CreationDepthGuard() { --creation_depth; }
  CreationDepthGuard(const CreationDepthGuard&) = delete;
  CreationDepthGuard& operator=(const CreationDepthGuard&) = delete;
};

}  // namespace

BackendFactory& BackendFactory::Instance() {
  static BackendFactory factory;
  return factory;
}

void BackendFactory::Register(std::string name, BackendCreator creator, int priority) {
  entries_.push_back(Entry{std::move(name), std::move(creator), priority});
  std::stable_sort(entries_.begin(), entries_.end(), InRegistryOrder);
}

std::vector<BackendFactory::Entry> BackendFactory::Entries() const {
  const Edition& edition = CurrentEdition();
  std::vector<Entry> entries;
  for (const auto& entry : entries_) {
    const auto& omitted = edition.omitted_backends;
    if (std::find(omitted.begin(), omitted.end(), entry.name) != omitted.end()) continue;
    entries.push_back(entry);
    for (const auto& change : edition.backend_priority_overrides) {
      if (entry.name == change.name) entries.back().priority = change.priority;
    }
  }
  std::stable_sort(entries.begin(), entries.end(), InRegistryOrder);
  return entries;
}

std::vector<std::string> BackendFactory::BackendNames() const {
  std::vector<std::string> names;
  for (const auto& entry : Entries()) names.push_back(entry.name);
  return names;
}

std::unique_ptr<Network> BackendFactory::CreateBackend(
    const std::string& name, const std::optional<pbvantal::Net>& weights,
    const OptionsDict& options) const {
  CERR << "Creating backend [" << name << "]...";
  const CreationDepthGuard guard(name);
  for (const auto& entry : Entries()) {
    if (entry.name == name) return entry.creator(weights, options);
  }
  throw Exception("Unknown backend: " + name);
}

BackendRegistration::BackendRegistration(std::string name, BackendCreator creator,
                                         int priority) {
  BackendFactory::Instance().Register(std::move(name), std::move(creator), priority);
}

}  // namespace vantal
