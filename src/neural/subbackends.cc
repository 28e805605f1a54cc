/*
 * Turns the options of a wrapper backend into its sub-networks. ListSubBackends yields entries
 * that point into the given dictionary instead of copying it, CreateSubBackend builds a network
 * from one entry, and ReadWorkerThreads checks a thread count read from such a dictionary. The
 * dictionary must therefore stay alive from the listing until the last creation.
 */
#include "neural/subbackends.h"

#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

namespace vantal {

std::vector<SubBackend> ListSubBackends(const OptionsDict& options) {
  std::vector<SubBackend> result;
  const std::vector<std::string> children = options.SubdictNames();
  if (children.empty()) {
    const std::vector<std::string> names = BackendFactory::Instance().BackendNames();
    // An empty registry has no default; CreateBackend then reports "<none>".
    result.push_back({names.empty() ? "<none>" : names.front(), &options});
    return result;
  }
  for (const auto& child : children) result.push_back({child, &options.FindSubdict(child)});
  return result;
}

std::string SubBackendName(const SubBackend& sub) {
  // A child named `a` with `backend=blas` runs `blas`; without that option the registry is asked
  // for `a`.
  return sub.options->GetStringOr("backend", sub.name);
}

std::unique_ptr<Network> CreateSubBackend(const SubBackend& sub,
                                          const std::shared_ptr<const NetworkDescription>& network,
                                          const Network* first) {
  auto created =
      BackendFactory::Instance().CreateBackend(SubBackendName(sub), network, *sub.options);
  if (first != nullptr) first->Capabilities().RequireSameInputFormat(created->Capabilities());
  return created;
}

int ReadWorkerThreads(const OptionsDict& options, int minimum, const std::string& wrapper,
                      const std::string& name) {
  const int threads = options.GetIntOr("threads", 1);
  // Both bounds are accepted: with a minimum of 1, 1 and 256 pass while 0 and 257 throw.
  if (threads < minimum || threads > kMaxWrapperThreads) {
    throw Exception("Backend " + wrapper + ": threads=" + std::to_string(threads) +
                    " for sub-backend [" + name + "] is out of range (" + std::to_string(minimum) +
                    " to " + std::to_string(kMaxWrapperThreads) + ").");
  }
  return threads;
}

}  // namespace vantal
