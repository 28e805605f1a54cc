#pragma once

#include <memory>

#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;

// The `demux` backend: every batch is split into slices of about
// ceil(n / T) samples (T: all worker threads; never below the option
// `minimum-split-size` unless the batch is smaller), and the slices are
// evaluated in parallel by the worker threads, slice after slice on the
// sub-networks in turn. Sub-backends as ListSubBackends gives them; each
// starts `threads` workers (default 1; 0 is allowed for a sub-backend as long
// as the backend has at least one worker, else creation fails).
//
// Evaluate blocks until every slice is done. It throws Exception when a slice
// fails on its worker (with the text of the first error; the caller's
// exception is its own, made on its thread) and when the network is destroyed
// before all slices ran; such a computation may only be destroyed.
//
// Threads: CreateComputation may be called from several threads at once; each
// computation is used by one caller thread; the sub-networks' computations are
// created and evaluated on the worker threads.
std::unique_ptr<Network> CreateDemuxBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

// How many slices wait in the queue of a network made by this backend (-1 for
// any other network). For diagnostics and tests that need to know that
// callers have queued their work.
int QueuedDemuxSlices(const Network& network);

}  // namespace vantal
