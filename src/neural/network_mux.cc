/*
 * Merges the batches of several callers into larger ones for a set of sub-networks. A caller's
 * Evaluate queues a pointer to its computation and sleeps on that computation's own condition
 * variable. A worker moves queued inputs into one computation of its sub-network while they fit,
 * evaluates it and finishes each computation it gathered, which wakes the callers. They then read
 * their results straight from the shared merged computation, each shifted by its own offset. On
 * destruction the workers are joined before the sub-networks they use are freed.
 */
#include "neural/network_mux.h"

#include <condition_variable>
#include <deque>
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

class MuxingNetwork;

constexpr const char* kUnknownError = "Unknown error in the multiplexing backend.";

class MuxingComputation final : public NetworkComputation {
 public:
  explicit MuxingComputation(MuxingNetwork* network) : network_(network) {}

  void PushInput(EncodedPlanes&& input) override { inputs_.push_back(std::move(input)); }
  void Evaluate() override;
  int InputCount() const override { return static_cast<int>(inputs_.size()); }
  // Valid only once Evaluate has returned without throwing; merged_ is null before gathering. With
  // offset_ 5, sample 2 is sample 7 of the merged computation.
  float QValue(int sample) const override { return merged_->QValue(offset_ + sample); }
  float DValue(int sample) const override { return merged_->DValue(offset_ + sample); }
  float PValue(int sample, int move_index) const override {
    return merged_->PValue(offset_ + sample, move_index);
  }
  float MValue(int sample) const override { return merged_->MValue(offset_ + sample); }

  // On a worker, under the network's queue mutex: moves the inputs into
  // `merged`, remembering where they start.
  void GatherInto(const std::shared_ptr<NetworkComputation>& merged) {
    // Shared ownership keeps the results alive until the last caller lets go, even after the
    // worker has started its next round.
    merged_ = merged;
    offset_ = merged->InputCount();
    for (auto& input : inputs_) merged->PushInput(std::move(input));
  }

  // Marks the computation done (with the error text, if any) and wakes its
  // caller. Notifies under the mutex, so the caller cannot destroy this
  // computation before the notification is done.
  void Finish(const std::optional<std::string>& error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
    done_ = true;
    done_signal_.notify_all();
  }

 private:
  std::vector<EncodedPlanes> inputs_;
  MuxingNetwork* const network_;
  std::shared_ptr<NetworkComputation> merged_;
  int offset_ = 0;
  std::mutex mutex_;
  std::condition_variable done_signal_;
  bool done_ = false;
  // The callers of one merged computation each throw an exception of their
  // own; one exception object is never shared between threads.
  std::optional<std::string> error_;
};

class MuxingNetwork final : public Network {
 public:
  MuxingNetwork(const std::shared_ptr<const NetworkDescription>& network,
                const OptionsDict& options) {
    try {
      for (const auto& sub : ListSubBackends(options)) AddBackend(sub, network);
    } catch (...) {
      // The destructor does not run when the constructor throws, so workers already started for
      // earlier sub-backends are stopped here.
      Shutdown();
      throw;
    }
  }

  ~MuxingNetwork() override { Shutdown(); }

  void AddBackend(const SubBackend& sub, const std::shared_ptr<const NetworkDescription>& network) {
    const int threads = ReadWorkerThreads(*sub.options, 1, "multiplexing", sub.name);
    const int max_batch = sub.options->GetIntOr("max_batch", 256);
    // With 0, computations that hold inputs are never merged with one another.
    if (max_batch < 0) {
      throw Exception("Backend multiplexing: max_batch=" + std::to_string(max_batch) +
                      " for sub-backend [" + sub.name + "] must be 0 or more.");
    }
    networks_.push_back(
        CreateSubBackend(sub, network, networks_.empty() ? nullptr : networks_.front().get()));
    if (networks_.size() == 1) capabilities_ = networks_.front()->Capabilities();
    // Workers get the address of the network itself, not of the vector's element, because a later
    // push_back may move the elements.
    Network* created = networks_.back().get();
    for (int j = 0; j < threads; ++j) {
      queue_.StartWorker([this, created, max_batch, j] { Worker(*created, max_batch, j); });
    }
  }

  const BackendCapabilities& Capabilities() const override { return capabilities_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<MuxingComputation>(this);
  }

  int QueueLength() const { return queue_.Size(); }

  // Throws Exception when the network is being destroyed (nothing is queued).
  void Enqueue(MuxingComputation* computation) {
    if (!queue_.Push(computation)) {
      throw Exception("The multiplexing backend is shutting down; the batch was not evaluated.");
    }
  }

 private:
  void Worker(Network& network, int max_batch, int index) {
    try {
      // The index restarts at 0 for each sub-backend. A failed binding is only logged, and the
      // worker carries on unbound.
      ProcessorGroups::PinThread(index + 1);
    } catch (const std::exception& e) {
      CERR << "Multiplexing worker " << index << " could not be bound: " << e.what();
    }
    while (true) {
      // The next merged computation, made before waiting for work.
      std::shared_ptr<NetworkComputation> merged;
      std::optional<std::string> error;
      try {
        // A failure here does not end the worker: its text goes to the next caller, and the
        // following round tries again.
        merged = network.CreateComputation();
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = kUnknownError;
      }
      std::vector<MuxingComputation*> gathered;
      const bool open = queue_.PopWith([&](std::deque<MuxingComputation*>& queue) {
        if (error) {
          // No computation to gather into: the first caller gets the error.
          gathered.push_back(queue.front());
          // Only one computation is failed; the others stay queued for a round that may succeed.
          queue.pop_front();
          return;
        }
        try {
          while (!queue.empty()) {
            MuxingComputation* front = queue.front();
            const int held = merged->InputCount();
            // With max_batch 256 and 200 inputs held, 56 more still fit, while a computation of 60
            // stays at the front for the next round. `held > 0` lets a computation above the limit
            // go alone instead of blocking the queue forever.
            if (held > 0 && held + front->InputCount() > max_batch) break;
            queue.pop_front();
            // Recorded before gathering, so a GatherInto that throws still leaves this computation
            // in the list to be finished; otherwise its caller would wait forever.
            gathered.push_back(front);
            front->GatherInto(merged);
          }
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = kUnknownError;
        }
      });
      if (!open) return;
      if (!error) {
        try {
          // Runs outside PopWith, so callers can queue more work and other workers can gather it
          // during the evaluation.
          merged->Evaluate();
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = kUnknownError;
        }
      }
      // A caller may destroy its computation once Finish has released the mutex, so nothing may
      // touch it afterwards.
      for (MuxingComputation* computation : gathered) computation->Finish(error);
    }
  }

  // Stops and joins the workers (one that is evaluating finishes and hands out
  // its results first), fails what is still queued, frees the sub-networks.
  void Shutdown() {
    queue_.Shutdown([](MuxingComputation* computation) {
      computation->Finish("The multiplexing backend was destroyed before the batch was evaluated.");
    });
    networks_.clear();
  }

  std::vector<std::unique_ptr<Network>> networks_;
  BackendCapabilities capabilities_;
  WorkQueue<MuxingComputation*> queue_{"Backend multiplexing"};
};

void MuxingComputation::Evaluate() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Reset before queueing: after Enqueue a worker may already have called Finish, and clearing
    // done_ then would make the wait below endless.
    done_ = false;
    error_.reset();
  }
  network_->Enqueue(this);
  std::unique_lock<std::mutex> lock(mutex_);
  done_signal_.wait(lock, [this] { return done_; });
  if (error_) throw Exception(*error_);
}

const BackendRegistration kMultiplexingRegistration("multiplexing", CreateMultiplexingBackend,
                                                    -1000);

}  // namespace

std::unique_ptr<Network> CreateMultiplexingBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  return std::make_unique<MuxingNetwork>(network, options);
}

int QueuedMultiplexingComputations(const Network& network) {
  // The pointer form of the cast yields null for another kind of network instead of throwing.
  auto* muxing = dynamic_cast<const MuxingNetwork*>(&network);
  return muxing ? muxing->QueueLength() : -1;
}

}  // namespace vantal
