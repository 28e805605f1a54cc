#include "neural/network_rr.h"

#include "neural/factory.h"
#include "neural/subbackends.h"
#include "utils/optionsdict.h"

namespace vantal {

RoundRobinNetwork::RoundRobinNetwork(const std::optional<pbvantal::Net>& weights,
                                     const OptionsDict& options) {
  for (const auto& sub : ListSubBackends(options)) AddBackend(sub.name, weights, *sub.options);
}

void RoundRobinNetwork::AddBackend(const std::string& name,
                                   const std::optional<pbvantal::Net>& weights,
                                   const OptionsDict& options) {
  const std::string backend = options.GetStringOr("backend", name);
  auto network = BackendFactory::Instance().CreateBackend(backend, weights, options);
  if (networks_.empty()) {
    capabilities_ = network->Capabilities();
  } else {
    capabilities_.RequireSameInputFormat(network->Capabilities());
  }
  networks_.push_back(std::move(network));
}

Network& RoundRobinNetwork::PickNetwork() {
  const uint64_t c = picks_.fetch_add(1, std::memory_order_relaxed);
  return *networks_[(c + 1) % networks_.size()];
}

std::unique_ptr<NetworkComputation> RoundRobinNetwork::CreateComputation() {
  return PickNetwork().CreateComputation();
}

std::unique_ptr<Network> CreateRoundRobinBackend(const std::optional<pbvantal::Net>& weights,
                                                 const OptionsDict& options) {
  return std::make_unique<RoundRobinNetwork>(weights, options);
}

namespace {
const BackendRegistration kRoundRobinRegistration("roundrobin", CreateRoundRobinBackend, -999);
}  // namespace

}  // namespace vantal
