#pragma once

#include <compare>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/encoder.h"
#include "neural/loader.h"
#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;
class OptionsParser;
struct OptionSpec;

// Builds one network of one backend.
//   network  the weights file parsed and decoded once, shared read-only with
//            every backend built from the same load (a wrapper hands its own
//            pointer to each sub-backend); null when no file was loaded. A
//            creator that keeps weights copies them or keeps the pointer.
//   options  the backend's own settings, read by written name, falling back
//            to the engine's options; they live only for the call, so the
//            creator reads them while it builds.
// The creator checks what it runs before it builds: RequireFormats,
// NetworkDescription::weights and RequireLayers (network_description.h), so
// that a file it cannot run fails here with a message, not in a search
// thread. One that needs weights and gets none throws Exception "... backend
// requires a network file."; one that reads no weights checks nothing.
using BackendCreator = std::function<std::unique_ptr<Network>(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options)>;

// A backend whose registry priority a program changes.
struct BackendPriority {
  std::string_view name;
  int priority;
};

// What the programs differ in at the network layer; the defaults are the
// newer programs'.
struct NetworkProfile {
  std::span<const BackendPriority> backend_priorities{};  // registry priorities it changes
  std::span<const std::string_view> omitted_backends{};   // registered backends it leaves out
  std::span<const int> input_formats = kAllInputFormats;  // the input formats it accepts
  bool random_backend_input_mode = true;  // false: the random backend has no input_mode option
  bool weights_optional = true;           // false: always reads a file; no "<built in>"
  WeightsReading weights{};               // the weights parser and the discovery rule
};

// The registry of backends, one process-wide instance. Filled by the static
// BackendRegistration objects before main runs and given the program's
// profile by the program entry before any mode starts; read-only afterwards
// (read without a lock; creation runs on the thread that applies the options).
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

  // The program's changes to the registry and its rules for networks, which
  // Entries, CreateBackend and LoadFromOptions apply (the default profile
  // until set).
  void SetProfile(const NetworkProfile& profile) { profile_ = profile; }
  const NetworkProfile& profile() const { return profile_; }

  // Adds an entry and keeps the list in registry order: higher priority first,
  // equal priorities by name in byte order. Called by BackendRegistration.
  void Register(std::string name, BackendCreator creator, int priority);

  // Every entry in registry order, as the program carries them: with the
  // profile's backend priorities applied and its omitted backends left out.
  std::vector<Entry> Entries() const;
  // Their names; the first is the default backend.
  std::vector<std::string> BackendNames() const;

  // Logs "Creating backend [name]...", then calls the creator of the first
  // entry with exactly that name (case counts). Throws Exception
  // "Unknown backend: <name>" when there is none; the creator's exceptions
  // pass through unchanged.
  // The created network's input format must be one the profile accepts,
  // else Exception "Unsupported input plane encoding <n>" (so that a bad
  // format fails here, not in a search thread). Nesting deeper than
  // kMaxNestingDepth throws Exception.
  std::unique_ptr<Network> CreateBackend(const std::string& name,
                                         const std::shared_ptr<const NetworkDescription>& network,
                                         const OptionsDict& options) const;

  // The network options: weights (WeightsFile, -w, "<autodiscover>"),
  // backend (Backend, -b, a choice of BackendNames(), default the first or
  // "<none>") and backend-opts (BackendOptions, -o, empty), in that order.
  static const OptionSpec kWeightsOption;
  static const OptionSpec kBackendOption;
  static const OptionSpec kBackendOptionsOption;
  void DeclareOptions(OptionsParser* parser) const;

  // Builds the network the options ask for, on the thread that applies the
  // options, in three steps:
  // 1. Loads the weights WeightsFile names, read as the profile's weights
  //    reading says (parser, discovery):
  //      "<autodiscover>"  the newest network file next to the program or in
  //                        its networks/ folder (FindNewestWeightsFile); when
  //                        there is none, no weights where the profile's
  //                        weights are optional, else Exception "No network
  //                        file found: looked in ..."
  //      "<built in>"      where weights are optional: the weights appended
  //                        to the program file; elsewhere a path
  //      ""                where weights are optional: no weights; elsewhere
  //                        a path
  //      any other text    the file at that path
  // 2. Describes them once (NetworkDescription::FromNet) and drops the
  //    message, so that every backend and sub-backend shares one description.
  // 3. Parses BackendOptions into a dictionary whose parent is `options`,
  //    creates the backend, then refuses every backend option it did not read
  //    ("Unknown <kind> option: <backend>.<path>"): a mistyped option is an
  //    error, not silently ignored.
  // Every failure is an Exception; no network survives it.
  std::unique_ptr<Network> LoadFromOptions(const OptionsDict& options) const;

 private:
  std::vector<Entry> entries_;
  NetworkProfile profile_;
};

// The option texts that name a network: a loaded network is still the one the
// options ask for while its key is equal. `weights` is the option's text as
// written ("<autodiscover>" stays that, whatever file it finds).
struct NetworkKey {
  std::string weights;
  std::string backend;
  std::string backend_options;

  // Reads the three network options; an unset one throws as ReadText does.
  static NetworkKey FromOptions(const OptionsDict& options);

  auto operator<=>(const NetworkKey&) const = default;
  bool operator==(const NetworkKey&) const = default;
};

// One static object per backend, defined next to its creator; constructing it
// registers the backend with BackendFactory::Instance().
class BackendRegistration {
 public:
  BackendRegistration(std::string name, BackendCreator creator, int priority);
};

}  // namespace vantal
