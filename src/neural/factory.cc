/*
 * Keeps the sorted list of registered backends and turns the user's option texts into a ready
 * network. Backends add themselves during static initialisation; the profile must be set before
 * options are declared or a network is loaded, because it decides which names, priorities and
 * input formats apply. Loading finds and parses the weights, reduces them to one shared
 * description and passes that to the chosen creator. A wrapper's creator re-enters the same
 * creation path for its sub-backends, so a per-thread depth counter bounds the recursion.
 */
#include "neural/factory.h"

#include <algorithm>
#include <optional>

#include "neural/encoder.h"
#include "neural/loader.h"
#include "neural/net_message.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "utils/optionspec.h"

namespace vantal {
namespace {

bool InRegistryOrder(const BackendFactory::Entry& a, const BackendFactory::Entry& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.name < b.name;  // std::string compares bytes; a prefix sorts first.
}

// How deep the current thread is inside CreateBackend (wrappers create their
// sub-backends through it, so this is the nesting of wrapper backends).
thread_local int creation_depth = 0;

// Holds one nesting level for the lifetime of the object, so the count drops again on return and
// on exception alike. A copy would decrement without having incremented, hence the deleted copy
// operations.
class CreationDepthGuard {
 public:
  explicit CreationDepthGuard(const std::string& name) {
    // Tested before the increment: a constructor that throws gets no destructor call, so the count
    // must still be untouched here. Depths 0 to 15 pass, which permits 16 nested backends; the
    // seventeenth throws.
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
  // A function-local static is built on the first call, so registrations in other source files may
  // run in whatever order static initialisation takes.
  static BackendFactory factory;
  return factory;
}

void BackendFactory::Register(std::string name, BackendCreator creator, int priority) {
  entries_.push_back(Entry{std::move(name), std::move(creator), priority});
  // Entries equal in both priority and name keep their order of registration, and CreateBackend
  // uses the first match.
  std::stable_sort(entries_.begin(), entries_.end(), InRegistryOrder);
}

std::vector<BackendFactory::Entry> BackendFactory::Entries() const {
  std::vector<Entry> entries;
  for (const auto& entry : entries_) {
    const auto& omitted = profile_.omitted_backends;
    // Leaving the entry out here also makes it impossible to create by name, since CreateBackend
    // searches this same list.
    if (std::find(omitted.begin(), omitted.end(), entry.name) != omitted.end()) continue;
    entries.push_back(entry);
    for (const auto& change : profile_.backend_priorities) {
      if (entry.name == change.name) entries.back().priority = change.priority;
    }
  }
  // The copies arrive sorted by registered priority, which the profile may just have changed. With
  // A at 100 and B at 50, a change of B to 200 must move B to the front, where it becomes the
  // default.
  std::stable_sort(entries.begin(), entries.end(), InRegistryOrder);
  return entries;
}

std::vector<std::string> BackendFactory::BackendNames() const {
  std::vector<std::string> names;
  for (const auto& entry : Entries()) names.push_back(entry.name);
  return names;
}

std::unique_ptr<Network> BackendFactory::CreateBackend(
    const std::string& name, const std::shared_ptr<const NetworkDescription>& network,
    const OptionsDict& options) const {
  CERR << "Creating backend [" << name << "]...";
  const CreationDepthGuard guard(name);
  for (const auto& entry : Entries()) {
    if (entry.name != name) continue;
    auto created = entry.creator(network, options);
    // The format is known only once the network exists; on a mismatch the exception destroys it. A
    // creator must therefore return a non-null network.
    RequireSupportedInputFormat(created->Capabilities().input_format, profile_.input_formats);
    return created;
  }
  throw Exception("Unknown backend: " + name);
}

const OptionSpec BackendFactory::kWeightsOption{
    "weights", "WeightsFile",
    "Path from which to load network weights.\nSetting it to <autodiscover> makes it search "
    "in ./ and ./weights/ subdirectories for the latest (by file date) file which looks like "
    "weights.",
    'w'};
const OptionSpec BackendFactory::kBackendOption{
    "backend", "Backend", "Neural network computational backend to use.", 'b'};
const OptionSpec BackendFactory::kBackendOptionsOption{
    "backend-opts", "BackendOptions",
    "Parameters of neural network backend. Exact parameters differ per backend.", 'o'};

void BackendFactory::DeclareOptions(OptionsParser* parser) const {
  parser->AddStringOption(kWeightsOption) = "<autodiscover>";
  const std::vector<std::string> names = BackendNames();
  const std::string first = names.empty() ? "<none>" : names.front();
  parser->AddChoiceOption(kBackendOption, names) = first;
  parser->AddStringOption(kBackendOptionsOption) = "";
}

std::unique_ptr<Network> BackendFactory::LoadFromOptions(const OptionsDict& options) const {
  const std::string weights_text = options.ReadText(kWeightsOption);
  const std::string backend = options.ReadText(kBackendOption);
  const std::string backend_options_text = options.ReadText(kBackendOptionsOption);
  const bool weights_optional = profile_.weights_optional;
  // Only programs that carry weights in their own file read them from it.
  const std::string program_path = weights_optional ? ProgramArguments::ProgramPath() : "";

  std::optional<pbvantal::Net> weights;
  if (weights_text == "<autodiscover>") {
    pbvantal::Net found;
    const std::string directory = ProgramArguments::ProgramDirectory();
    const std::string path = FindNewestWeightsFile(directory, &found, profile_.weights);
    if (!path.empty()) {
      weights.emplace(std::move(found));
    } else {
      const std::string looked =
          "No network file found: looked in " + directory + " and " + directory + "/networks.";
      if (!weights_optional) {
        throw Exception(looked + " Set WeightsFile to the path of a network file.");
      }
      // Backends that need no weights go on; one that does refuses below,
      // and this line tells the user why it got none.
      CERR << looked;
    }
  } else {
    std::string path = weights_text;
    if (weights_optional && weights_text == "<built in>") {
      // Using the program's own path makes the loader read the payload appended to that file.
      path = program_path;
    } else {
      CERR << "Loading weights file from: " << weights_text;
    }
    // An empty path means "no weights" only where weights are optional; otherwise it goes to the
    // loader, which reports that it cannot be opened.
    if (!path.empty() || !weights_optional) {
      weights.emplace(LoadWeightsFile(path, program_path, profile_.weights.parser));
    }
  }

  // The message lives only until it is described; every backend and
  // sub-backend shares the one description.
  std::shared_ptr<const NetworkDescription> network;
  if (weights) {
    network = NetworkDescription::FromNet(*weights);
    // Frees the parsed message before the backend is built, so the two do not occupy memory
    // together.
    weights.reset();
  }

  OptionsDict backend_options(&options);
  backend_options.ParseConfigText(backend_options_text);
  auto created = CreateBackend(backend, network, backend_options);
  // Must follow creation, because the creator's reads are what mark an option as used. If this
  // throws, the finished network is destroyed with `created`.
  backend_options.RejectUnreadOptions(backend);
  return created;
}

NetworkKey NetworkKey::FromOptions(const OptionsDict& options) {
  // Texts are compared as written: two spellings of one path give different keys, while a file
  // replaced under the same path leaves the key equal.
  NetworkKey key;
  key.weights = options.ReadText(BackendFactory::kWeightsOption);
  key.backend = options.ReadText(BackendFactory::kBackendOption);
  key.backend_options = options.ReadText(BackendFactory::kBackendOptionsOption);
  return key;
}

BackendRegistration::BackendRegistration(std::string name, BackendCreator creator, int priority) {
  BackendFactory::Instance().Register(std::move(name), std::move(creator), priority);
}

}  // namespace vantal
