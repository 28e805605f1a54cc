#include "neural/network_rr.h"

#include "neural/factory.h"
#include "neural/subbackends.h"
#include "utils/optionsdict.h"

namespace vantal {

RoundRobinNetwork::RoundRobinNetwork(const std::shared_ptr<const NetworkDescription>& network,
                                     const OptionsDict& options) {
  for (const auto& sub : ListSubBackends(options)) AddBackend(sub.name, network, *sub.options);
}

void RoundRobinNetwork::AddBackend(const std::string& name,
                                   const std::shared_ptr<const NetworkDescription>& network,
                                   const OptionsDict& options) {
  const std::string backend = options.GetStringOr("backend", name);
  auto created = BackendFactory::Instance().CreateBackend(backend, network, options);
  if (networks_.empty()) {
    capabilities_ = created->Capabilities();
  } else {
    capabilities_.RequireSameInputFormat(created->Capabilities());
  }
  networks_.push_back(std::move(created));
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
