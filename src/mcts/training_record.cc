/*
 * Turns a searched node into a training record and serialises records in either of two byte
 * layouts. BuildTrainingRecord encodes the history first, because the symmetry chosen there must
 * also be applied to the policy indices and the en-passant bits. It leaves result and plies_left
 * at zero; they have to be filled in before TrainingRecordBytes, which copies fields as they
 * stand.
 */
#include "mcts/training_record.h"

#include <algorithm>
#include <cstring>

#include "chess/position.h"
#include "mcts/node.h"
#include "neural/encoder.h"
#include "utils/exception.h"

namespace vantal {
namespace {

// 4 (version) + 7432 (1858 floats) + 832 (104 masks) + 8 single bytes + 16 (four floats).
constexpr size_t kVersion4Size = 8292;

uint8_t ReverseBits(uint8_t byte) { return static_cast<uint8_t>(MirrorFilesBitboard(byte) & 0xFF); }

// There is no bounds check, and the width written is that of T: the string must already have its
// full size and the value the field's exact type.
template <typename T>
void Put(std::string* out, size_t offset, const T& value) {
  std::memcpy(out->data() + offset, &value, sizeof(T));
}

}  // namespace

TrainingRecord Node::BuildTrainingRecord(const GameHistory& history, int history_fill,
                                         uint32_t input_format, float best_q, float best_d,
                                         float best_m) {
  TrainingRecord record;
  int transform = kNoTransform;
  const EncodedPlanes planes =
      EncodeInputPlanes(static_cast<int>(input_format), history, history_fill, &transform);
  record.version = 5;
  record.input_format = input_format;
  // Reversing the bits of every byte puts file h at each rank's lowest bit.
  for (int i = 0; i < 104; ++i) record.planes[i] = MirrorFilesBitboard(planes[i].mask);

  // The node's own first visit is not a child's: n - 1 visits went below it.
  const int64_t children_visits = static_cast<int64_t>(GetN()) - 1;
  // With no visits below the node, only a forced move has a known target. One visit and 20 edges
  // throws; one visit and one edge goes on.
  if (children_visits <= 0 && GetNumEdges() != 1) {
    throw Exception("Search generated invalid data!");
  }
  // Must run before the loop, which overwrites legal moves only; a legal move without visits ends
  // at 0, not -1.
  std::fill(std::begin(record.probabilities), std::end(record.probabilities), -1.0f);
  for (auto& cursor : Edges()) {
    // An edge without a node has not been visited. For a node with 801 visits, a child with 200
    // gets 200 / 800 = 0.25.
    const uint32_t visits = cursor.node() ? cursor.node()->GetN() : 0;
    // A forced move searched with at most one visit gets the whole target.
    const float target = children_visits > 0
                             ? static_cast<float>(visits) / static_cast<float>(children_visits)
                             : 1.0f;
    record.probabilities[MoveToPolicyIndex(cursor.edge()->GetMove(), transform)] = target;
  }

  const GamePosition& position = history.Last();
  const Board& board = position.board();
  const bool black = position.is_black_to_move();
  if (input_format < static_cast<uint32_t>(kInput112WithCastlingPlane)) {
    record.castling_us_ooo = board.we_can_castle_queenside() ? 1 : 0;
    record.castling_us_oo = board.we_can_castle_kingside() ? 1 : 0;
    record.castling_them_ooo = board.they_can_castle_queenside() ? 1 : 0;
    record.castling_them_oo = board.they_can_castle_kingside() ? 1 : 0;
  } else {
    // File 0 gives 1 and file 7 gives 0x80; the same two masks serve both sides.
    const uint8_t queenside = static_cast<uint8_t>(1u << board.queenside_rook_file());
    const uint8_t kingside = static_cast<uint8_t>(1u << board.kingside_rook_file());
    record.castling_us_ooo = board.we_can_castle_queenside() ? queenside : 0;
    record.castling_us_oo = board.we_can_castle_kingside() ? kingside : 0;
    record.castling_them_ooo = board.they_can_castle_queenside() ? queenside : 0;
    record.castling_them_oo = board.they_can_castle_kingside() ? kingside : 0;
  }
  if (input_format < static_cast<uint32_t>(kInput112Transformed)) {
    record.side_to_move_or_enpassant = black ? 1 : 0;
    record.transform_flags = 0;
  } else {
    // The en-passant marker lives on rank 8 of the pawn set.
    uint8_t en_passant = static_cast<uint8_t>(board.en_passant() >> 56);
    // The marker must follow the encoder's file mirroring, or it would point at the wrong file of
    // the stored planes.
    if (transform & kMirrorFiles) en_passant = ReverseBits(en_passant);
    record.side_to_move_or_enpassant = en_passant;
    // Black to move goes into the top bit, since the en-passant marker occupies the byte that
    // carries it in lower formats.
    record.transform_flags = static_cast<uint8_t>(transform | (black ? 0x80 : 0));
  }
  record.rule50_count = static_cast<uint8_t>(position.rule50_ply() & 0xFF);

  record.result = 0;
  // The sign flip gives the score from the side to move; draw probability and moves left do not
  // depend on the side and are copied unchanged.
  record.root_q = static_cast<float>(-GetWL());
  record.best_q = best_q;
  record.root_d = GetD();
  record.best_d = best_d;
  record.root_m = GetM();
  record.best_m = best_m;
  record.plies_left = 0;
  return record;
}

size_t TrainingRecordSize(int version) {
  if (version == 5) return sizeof(TrainingRecord);
  if (version == 4) return kVersion4Size;
  throw Exception("Unsupported training record version " + std::to_string(version));
}

std::string TrainingRecordBytes(const TrainingRecord& record, int version) {
  // An unsupported version throws here, so whatever passes the version 5 branch is version 4.
  std::string out(TrainingRecordSize(version), '\0');
  if (version == 5) {
    std::memcpy(out.data(), &record, sizeof(record));
    return out;
  }
  // The number is written out because record.version describes the in-memory layout. Without
  // input_format, the fields up to result sit 4 bytes earlier than in version 5.
  Put(&out, 0, uint32_t{4});
  std::memcpy(out.data() + 4, record.probabilities, sizeof(record.probabilities));
  std::memcpy(out.data() + 7436, record.planes, sizeof(record.planes));
  // Byte 6 is zero where version 5 has transform_flags; a result of -1 is stored as 0xFF.
  const uint8_t bytes[8] = {record.castling_us_ooo,
                            record.castling_us_oo,
                            record.castling_them_ooo,
                            record.castling_them_oo,
                            record.side_to_move_or_enpassant,
                            record.rule50_count,
                            0,
                            static_cast<uint8_t>(record.result)};
  std::memcpy(out.data() + 8268, bytes, sizeof(bytes));
  Put(&out, 8276, record.root_q);
  Put(&out, 8280, record.best_q);
  Put(&out, 8284, record.root_d);
  Put(&out, 8288, record.best_d);
  return out;
}

}  // namespace vantal
