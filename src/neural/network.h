#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "chess/policy.h"

namespace vantal {

// ---------------------------------------------------------------------------
// Network input: one position as 112 planes of 8 x 8 squares.

inline constexpr int kInputPlanes = 112;

// Network output: one policy value per move of the policy order
// (chess/policy.h).
inline constexpr int kPolicyOutputs = kPolicySize;

// One input plane: every square whose bit is set in `mask` holds `value`, every
// other square holds 0. Bit n is square n (a1 = 0, b1 = 1, ..., h8 = 63) from
// the side to move's view, after the board transform the encoder chose.
struct EncodedPlane {
  uint64_t mask = 0;
  float value = 1.0f;
};

// One position in network order: planes 0..103 are eight history steps of 13
// planes, 104..111 the game state (see encoder.h for the layout). A fixed-size
// value, so building, copying and moving one never allocates.
using EncodedPlanes = std::array<EncodedPlane, kInputPlanes>;

// 112 planes, every mask 0 and every value 1.0 (the members' defaults).
inline EncodedPlanes NewEncodedPlanes() { return EncodedPlanes{}; }

// A copy of `planes` (for callers that push the same position twice).
inline EncodedPlanes CopyEncodedPlanes(const EncodedPlanes& planes) { return planes; }

// ---------------------------------------------------------------------------
// What a network tells its users about itself.

struct BackendCapabilities {
  // The input format the network expects: the `input` field of the weights'
  // network format (1, 2, 3, 4 or 132; see encoder.h).
  int32_t input_format = 1;
  // 0: no moves-left head; 1: the network has one.
  int32_t mlh_format = 0;

  // Throws Exception "Incompatible input formats, <this> vs <other>" when the
  // input formats differ; mlh_format is not compared.
  void RequireSameInputFormat(const BackendCapabilities& other) const;
};

// ---------------------------------------------------------------------------
// One batch of positions.
//
// Ownership: created by Network::CreateComputation and owned by the caller (a
// search worker, for one batch); it must be destroyed before its network.
//
// Threads: a computation is filled, evaluated and read by one thread at a time.
// Computations of one network may be evaluated by different threads at once.
//
// Calling order: any number of PushInput, then one Evaluate, then any number of
// reads, then destruction. The reads are valid only after Evaluate returned and
// only for samples 0 .. InputCount() - 1; anything else is undefined.
//
// Inputs: one EncodedPlanes per position, made by EncodeInputPlanes for the
// network's Capabilities().input_format; the computation takes them over.
//
// Outputs, all from the view of the side to move in the pushed position:
//   QValue  value in -1 .. 1: win probability minus loss probability for a
//           network with a win-draw-loss head, else the value head's output.
//   DValue  draw probability in 0 .. 1; 0 for a network without a WDL head.
//   PValue  the raw policy output (not normalised) for the move with that
//           index 0 .. 1857 in the policy move order, as MoveToPolicyIndex
//           gives it with the transform the encoder chose; the caller applies
//           its own softmax over the legal moves.
//   MValue  the expected number of moves left, as the moves-left head gives
//           it; 0 for a network without one.
class NetworkComputation {
 public:
  virtual ~NetworkComputation() = default;

  // Appends one position; samples are numbered 0, 1, 2 ... in push order.
  virtual void PushInput(EncodedPlanes&& input) = 0;
  // Evaluates every position pushed so far and blocks until all results are
  // ready. Throws Exception on backend errors.
  virtual void Evaluate() = 0;
  // The number of positions pushed.
  virtual int InputCount() const = 0;
  virtual float QValue(int sample) const = 0;
  virtual float DValue(int sample) const = 0;
  virtual float PValue(int sample, int move_index) const = 0;
  virtual float MValue(int sample) const = 0;
};

// One loaded network of one backend; what it computes is fixed once it is built
// (implementations may keep internal pools behind their own locks).
//
// Ownership: the engine core (or self-play) holds it as a unique_ptr and
// destroys it through this base; every computation it made must be gone first.
//
// Threads: Capabilities and CreateComputation may be called by several threads
// at once; every implementation makes them safe for that.
class Network {
 public:
  virtual ~Network() = default;

  // Valid as long as the network lives.
  virtual const BackendCapabilities& Capabilities() const = 0;
  // A new, empty computation owned by the caller.
  virtual std::unique_ptr<NetworkComputation> CreateComputation() = 0;
};

}  // namespace vantal
