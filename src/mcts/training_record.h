#pragma once

// The training record of one searched position: the network input (as bit
// masks), the visit distribution over the 1858 policy moves, castling and
// side-to-move information for the network's input format, the rule-50
// count, the symmetry the encoder applied and the evaluations of the root and
// of the move played. Everything is seen from the side to move.
//
// In memory a record always has the version 5 layout (8308 bytes, packed,
// little-endian; this host is little-endian). Programs that write the older
// version 4 convert it when the record is serialised (TrainingRecordBytes,
// which takes the version to write).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chess/policy.h"

namespace vantal {

static_assert(std::endian::native == std::endian::little,
              "training records are stored in the host's byte order");

// The version of the in-memory layout below.
inline constexpr int kTrainingRecordVersion = 5;

#pragma pack(push, 1)
struct TrainingRecord {
  uint32_t version = kTrainingRecordVersion;
  uint32_t input_format = 0;              // the network's input format
  float probabilities[kPolicySize] = {};  // visit share by policy index; -1: not a legal move
  uint64_t planes[104] = {};              // masks of planes 0..103, bits of every byte reversed
  uint8_t castling_us_ooo = 0;            // format 1: 0/1; 2 and above: one-hot rook-file mask
  uint8_t castling_us_oo = 0;
  uint8_t castling_them_ooo = 0;
  uint8_t castling_them_oo = 0;
  uint8_t side_to_move_or_enpassant = 0;  // formats 1, 2: black to move; 3+: en-passant files
  uint8_t rule50_count = 0;               // low 8 bits
  uint8_t transform_flags = 0;            // formats 3+: transform | 0x80 when black is to move
  int8_t result = 0;                      // set by the writer: +1 won, -1 lost, 0 draw
  float root_q = 0;                       // -wl of the node
  float best_q = 0;                       // of the best move, as given
  float root_d = 0;
  float best_d = 0;
  float root_m = 0;  // plies left estimate of the node
  float best_m = 0;
  float plies_left = 0;  // set by the writer
};
#pragma pack(pop)

static_assert(sizeof(TrainingRecord) == 8308);
static_assert(offsetof(TrainingRecord, probabilities) == 8);
static_assert(offsetof(TrainingRecord, planes) == 7440);
static_assert(offsetof(TrainingRecord, castling_us_ooo) == 8272);
static_assert(offsetof(TrainingRecord, result) == 8279);
static_assert(offsetof(TrainingRecord, root_q) == 8280);
static_assert(offsetof(TrainingRecord, plies_left) == 8304);

// Bytes of a serialised record: 8308 for version 5, 8292 for version 4.
// Throws Exception "Unsupported training record version <v>" otherwise.
size_t TrainingRecordSize(int version);

// The record as written to a training-data file in the given version.
// Version 5 is the record's own bytes. Version 4 (8292 bytes) has no input
// format and no moves-left fields: version (4), policy at 4, planes at 7436,
// the four castling bytes at 8268, side to move at 8272, rule-50 count at
// 8273, a zero byte at 8274, result at 8275, then root q, best q, root d and
// best d as floats at 8276..8291.
std::string TrainingRecordBytes(const TrainingRecord& record, int version);

}  // namespace vantal
