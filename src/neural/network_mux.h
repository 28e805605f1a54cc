#pragma once

#include <memory>

#include "neural/network.h"
#include "neural/network_description.h"

namespace vantal {

class OptionsDict;

// The `multiplexing` backend: the batches of many callers are queued when they
// are evaluated; worker threads, each bound to one sub-backend, merge queued
// computations in arrival order into one computation of their sub-backend
// until the next would pass `max_batch` (a single larger one is taken alone),
// evaluate it once and hand every caller its share. Sub-backends as
// ListSubBackends gives them; options per sub-backend: `threads` (1 .. 256,
// default 1), `max_batch` (0 or more, default 256), `backend`.
//
// Evaluate blocks until the merged computation is evaluated. It throws
// Exception when that evaluation (or building it) fails, every caller of the
// merged batch with the error's text in an exception of its own, and when the
// network is destroyed before the computation was gathered; such a
// computation may only be destroyed.
//
// Threads: CreateComputation may be called from several threads at once. The
// callers of one merged computation read its results at the same time, so a
// sub-backend's read accessors must be safe to call concurrently (they are
// plain reads in the compute backends and in `random`).
std::unique_ptr<Network> CreateMultiplexingBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

// How many computations wait in the queue of a network made by this backend (-1 for
// any other network). For diagnostics and tests that need to know that
// callers have queued their work.
int QueuedMultiplexingComputations(const Network& network);

}  // namespace vantal
