#include "neural/network_rr.h"

#include "neural/factory.h"
#include "neural/subbackends.h"

namespace vantal {

RoundRobinNetwork::RoundRobinNetwork(const std::shared_ptr<const NetworkDescription>& network,
                                     const OptionsDict& options) {
  for (const auto& sub : ListSubBackends(options)) {
    networks_.push_back(
        CreateSubBackend(sub, network, networks_.empty() ? nullptr : networks_.front().get()));
  }
  capabilities_ = networks_.front()->Capabilities();
}

Network& RoundRobinNetwork::PickNetwork() {
  const uint64_t c = picks_.fetch_add(1, std::memory_order_relaxed);
  return *networks_[(c + 1) % networks_.size()];
}

std::unique_ptr<NetworkComputation> RoundRobinNetwork::CreateComputation() {
  return PickNetwork().CreateComputation();
}

std::unique_ptr<Network> CreateRoundRobinBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  return std::make_unique<RoundRobinNetwork>(network, options);
}

namespace {
const BackendRegistration kRoundRobinRegistration("roundrobin", CreateRoundRobinBackend, -999);
}  // namespace

}  // namespace vantal
