#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "neural/net_message.h"
#include "neural/network.h"
#include "utils/edition.h"

namespace vantal {

class OptionsDict;

// Builds one network of one backend. `weights` is absent when no weights file
// was loaded; it is destroyed as soon as the creator returns, so a creator
// copies or converts what it keeps. `options` are the backend's own settings
// (read by written name, falling back to the engine's options). A creator that
// needs weights and gets none throws Exception ("... backend requires a
// network file.").
using BackendCreator = std::function<std::unique_ptr<Network>(
    const std::optional<pbvantal::Net>& weights, const OptionsDict& options)>;

// The registry of backends, one process-wide instance. Filled by the static
// BackendRegistration objects before main runs, read-only afterwards (read
// without a lock; creation runs on the thread that applies the options).
class BackendFactory {
 public:
  struct Entry {
    std::string name;
    BackendCreator creator;
    int priority = 0;
  };

  // Wrapper backends nested deeper than this (a backend-options text that
  // names a wrapper inside itself) are refused instead of recursing forever.
  static constexpr int kMaxNestingDepth = 16;

  // The process-wide registry, created empty on first use.
  static BackendFactory& Instance();

  // A registry of its own (for tests); the program uses Instance().
  BackendFactory() = default;

  // Adds an entry and keeps the list in registry order: higher priority first,
  // equal priorities by name in byte order. Called by BackendRegistration.
  void Register(std::string name, BackendCreator creator, int priority);

  // Every entry in registry order, as the running program carries them: with
  // Edition::backend_priority_overrides applied and Edition::omitted_backends
  // left out.
  std::vector<Entry> Entries() const;
  // Their names; the first is the default backend.
  std::vector<std::string> BackendNames() const;

  // Logs "Creating backend [name]...", then calls the creator of the first
  // entry with exactly that name (case counts). Throws Exception
  // "Unknown backend: <name>" when there is none; the creator's exceptions
  // pass through unchanged.
  std::unique_ptr<Network> CreateBackend(const std::string& name,
                                         const std::optional<pbvantal::Net>& weights,
                                         const OptionsDict& options) const;

 private:
  std::vector<Entry> entries_;
};

// The registry changes that programs put into their Edition records.
inline constexpr BackendPriority kZq4BlasBackendPriorities[] = {{"random", -900}};
inline constexpr std::string_view kBackendsWithoutRecordReplay[] = {"recordreplay"};

// One static object per backend, defined next to its creator; constructing it
// registers the backend with BackendFactory::Instance().
class BackendRegistration {
 public:
  BackendRegistration(std::string name, BackendCreator creator, int priority);
};

}  // namespace vantal
