#include "neural/network_demux.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "neural/factory.h"
#include "neural/subbackends.h"
#include "neural/work_queue.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"
#include "utils/processorgroups.h"

namespace vantal {
namespace {

class DemuxingNetwork;

class DemuxingComputation final : public NetworkComputation {
 public:
  explicit DemuxingComputation(DemuxingNetwork* network) : network_(network) {}

  void PushInput(EncodedPlanes&& input) override { inputs_.push_back(std::move(input)); }
  void Evaluate() override;
  int InputCount() const override { return static_cast<int>(inputs_.size()); }
  float QValue(int sample) const override {
    return parts_[sample / slice_size_]->QValue(sample % slice_size_);
  }
  float DValue(int sample) const override {
    return parts_[sample / slice_size_]->DValue(sample % slice_size_);
  }
  float PValue(int sample, int move_index) const override {
    return parts_[sample / slice_size_]->PValue(sample % slice_size_, move_index);
  }
  float MValue(int sample) const override {
    return parts_[sample / slice_size_]->MValue(sample % slice_size_);
  }

  // On a worker thread: creates the next slice's part on `network`, moves its
  // inputs in and evaluates it; any error is kept for Evaluate to throw.
  void RunPart(Network& network);
  // The network is going away and this slice will never run.
  void Abandon();

 private:
  // Counts one slice as finished; wakes the waiter after the last one. Holds
  // the mutex while notifying, so the waiter cannot destroy this computation
  // before the notification is done.
  void FinishSlice(const std::optional<std::string>& error);

  std::vector<EncodedPlanes> inputs_;
  DemuxingNetwork* const network_;
  std::vector<std::unique_ptr<NetworkComputation>> parts_;
  std::mutex mutex_;
  std::condition_variable done_;
  int pending_ = 0;
  int slice_size_ = 1;
  int next_part_ = 0;
  // The first error of a slice, as text: the caller throws an exception of
  // its own, so no exception object is shared between threads.
  std::optional<std::string> error_;
};

class DemuxingNetwork final : public Network {
 public:
  DemuxingNetwork(const std::shared_ptr<const NetworkDescription>& network,
                  const OptionsDict& options) {
    try {
      minimum_split_size_ = options.GetIntOr("minimum-split-size", 0);
      if (minimum_split_size_ < 0) {
        throw Exception("Backend demux: minimum-split-size=" + std::to_string(minimum_split_size_) +
                        " must be 0 or more.");
      }
      for (const auto& sub : ListSubBackends(options)) AddBackend(sub, network);
      if (queue_.WorkerCount() == 0) {
        throw Exception("Backend demux has no worker thread: set threads to 1 or more.");
      }
    } catch (...) {
      Shutdown();
      throw;
    }
  }

  ~DemuxingNetwork() override { Shutdown(); }

  void AddBackend(const SubBackend& sub, const std::shared_ptr<const NetworkDescription>& network) {
    const int threads = ReadWorkerThreads(*sub.options, 0, "demux", sub.name);
    networks_.push_back(
        CreateSubBackend(sub, network, networks_.empty() ? nullptr : networks_.front().get()));
    if (networks_.size() == 1) capabilities_ = networks_.front()->Capabilities();
    for (int j = 0; j < threads; ++j) queue_.StartWorker([this, j] { Worker(j); });
  }

  const BackendCapabilities& Capabilities() const override { return capabilities_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<DemuxingComputation>(this);
  }

  // Set once construction is over, read by Evaluate.
  int ThreadCount() const { return queue_.WorkerCount(); }
  int MinimumSplitSize() const { return minimum_split_size_; }

  int QueueLength() const { return queue_.Size(); }

  // Queues `slices` entries of the computation; throws Exception when the
  // network is being destroyed (then nothing is queued).
  void Enqueue(DemuxingComputation* computation, int slices) {
    if (!queue_.Push(computation, slices)) {
      throw Exception("The demux backend is shutting down; the batch was not evaluated.");
    }
  }

 private:
  void Worker(int index) {
    try {
      ProcessorGroups::PinThread(index + 1);
    } catch (const std::exception& e) {
      CERR << "Demux worker " << index << " could not be bound: " << e.what();
    }
    DemuxingComputation* computation;
    while (queue_.Pop(&computation)) {
      const uint64_t c = picks_.fetch_add(1, std::memory_order_relaxed);
      computation->RunPart(*networks_[(c + 1) % networks_.size()]);
    }
  }

  // Stops and joins the workers, fails what is still queued, frees the
  // sub-networks (a worker finishes the slice it is evaluating first).
  void Shutdown() {
    queue_.Shutdown([](DemuxingComputation* computation) { computation->Abandon(); });
    networks_.clear();
  }

  std::vector<std::unique_ptr<Network>> networks_;
  BackendCapabilities capabilities_;
  int minimum_split_size_ = 0;
  std::atomic<uint64_t> picks_{0};
  WorkQueue<DemuxingComputation*> queue_{"Backend demux"};
};

void DemuxingComputation::Evaluate() {
  const int n = InputCount();
  if (n == 0) return;
  const int threads = network_->ThreadCount();
  int slice = (threads - 1 + n) / threads;
  const int minimum = network_->MinimumSplitSize();
  if (slice < minimum) slice = std::min(minimum, n);
  const int slices = (n + slice - 1) / slice;

  std::unique_lock<std::mutex> lock(mutex_);
  slice_size_ = slice;
  pending_ = slices;
  next_part_ = 0;
  parts_.clear();
  parts_.resize(slices);
  error_.reset();
  network_->Enqueue(this, slices);
  done_.wait(lock, [this] { return pending_ == 0; });
  if (error_) throw Exception(*error_);
}

void DemuxingComputation::RunPart(Network& network) {
  std::optional<std::string> error;
  try {
    NetworkComputation* part;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const int s = next_part_++;
      parts_[s] = network.CreateComputation();
      part = parts_[s].get();
      const int end = std::min((s + 1) * slice_size_, InputCount());
      for (int i = s * slice_size_; i < end; ++i) part->PushInput(std::move(inputs_[i]));
    }
    part->Evaluate();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown error in the demux backend.";
  }
  FinishSlice(error);
}

void DemuxingComputation::Abandon() {
  FinishSlice("The demux backend was destroyed before the batch was evaluated.");
}

void DemuxingComputation::FinishSlice(const std::optional<std::string>& error) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (error && !error_) error_ = error;
  if (--pending_ == 0) done_.notify_all();
}

const BackendRegistration kDemuxRegistration("demux", CreateDemuxBackend, -1001);

}  // namespace

std::unique_ptr<Network> CreateDemuxBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  return std::make_unique<DemuxingNetwork>(network, options);
}

int QueuedDemuxSlices(const Network& network) {
  auto* demuxing = dynamic_cast<const DemuxingNetwork*>(&network);
  return demuxing ? demuxing->QueueLength() : -1;
}

}  // namespace vantal
