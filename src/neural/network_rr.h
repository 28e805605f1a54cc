#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;

// The `roundrobin` backend: each new computation is the computation of the
// next sub-network in turn, unwrapped, so several backends share the batches
// of the search threads. Sub-backends as ListSubBackends gives them; each
// one's option `backend` names the backend to create (default: its name).
//
// Threads: CreateComputation may be called from several threads at once (the
// pick is one atomic increment); everything else is fixed after construction.
class RoundRobinNetwork : public Network {
 public:
  // Creates every sub-backend, handing each the same network description. Throws what
  // CreateBackend throws, and Exception "Incompatible input formats, ..." when
  // the sub-networks' input formats differ.
  RoundRobinNetwork(const std::shared_ptr<const NetworkDescription>& network,
                    const OptionsDict& options);

  const BackendCapabilities& Capabilities() const override { return capabilities_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override;

  int NetworkCount() const { return static_cast<int>(networks_.size()); }

 protected:
  // The next sub-network: (c + 1) mod count for the counter value c before its
  // increment, so the first pick after construction is sub-network 1 (0 when
  // there is only one).
  Network& PickNetwork();

 private:
  std::vector<std::unique_ptr<Network>> networks_;
  std::atomic<uint64_t> picks_{0};
  BackendCapabilities capabilities_;
};

std::unique_ptr<Network> CreateRoundRobinBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

}  // namespace vantal
