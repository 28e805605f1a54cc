#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vantal {

class Network;
class NetworkDescription;
class OptionsDict;

// One sub-backend of a wrapper backend (demux, multiplexing, roundrobin,
// recordreplay): the name it is known by (its option `backend` defaults to
// it) and the dictionary that configures it. The dictionary belongs to the
// wrapper's options and outlives the wrapper's construction.
struct SubBackend {
  std::string name;
  const OptionsDict* options = nullptr;
};

// The sub-backends a wrapper's options name: one per child of `options`, in
// the byte order of the children's names; without children, one sub-backend
// named after the registry's first (default) backend, configured by `options`
// itself.
std::vector<SubBackend> ListSubBackends(const OptionsDict& options);

// The backend a sub-backend runs: its option `backend`, default its name.
std::string SubBackendName(const SubBackend& sub);

// Creates one sub-backend through BackendFactory::Instance(): the backend
// SubBackendName names, with the wrapper's own network description (the same
// pointer for every sub-backend, so the weights are decoded once) and the
// sub-backend's dictionary. `first` is the wrapper's first sub-network, null
// while there is none: a later one must take the same input format, else
// Exception "Incompatible input formats, <first's> vs <this one's>" (and the
// new one is destroyed). Creation errors pass through.
std::unique_ptr<Network> CreateSubBackend(const SubBackend& sub,
                                          const std::shared_ptr<const NetworkDescription>& network,
                                          const Network* first);

// The option `threads` of one sub-backend (default 1), refused with Exception
// when it lies outside `minimum` .. kMaxWrapperThreads. `wrapper` and `name`
// only go into the message.
inline constexpr int kMaxWrapperThreads = 256;
int ReadWorkerThreads(const OptionsDict& options, int minimum, const std::string& wrapper,
                      const std::string& name);

}  // namespace vantal
