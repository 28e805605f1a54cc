#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "neural/network.h"
#include "neural/network_rr.h"

namespace vantal {

class OptionsDict;

// The input hash of one position for record and replay files: the random
// backend's input hash with the fixed start value 0x2134435d4534. For 112
// planes of mask 0 and value 1.0 it is 0x3f62eee0e82aa69e.
uint64_t HashEncodedPlanes(const EncodedPlanes& planes);

// Record file format (record and replay files are the same): no header;
// records back to back, little-endian: the 64-bit input hash, a signed 32-bit
// count n (never negative) and n 32-bit floats, the values the engine read for
// that position in the order it read them.
//
// The bytes of one record, appended to `out`.
void EncodeRecord(uint64_t hash, const std::vector<float>& values, std::string* out);

// Appends `bytes` (whole records) to the file, creating it when missing, under
// the process-wide record-file lock, so runs of different computations never
// interleave. The run is either written completely or not at all: when a write
// fails the file is cut back to its old length. Throws Exception on failure.
void AppendRecordRun(const std::string& path, const std::string& bytes);

// Hash -> the values of the first record of that hash that holds any.
using ReplayTable = std::unordered_map<uint64_t, std::vector<float>>;

// Reads a whole record file. Throws Exception when it cannot be opened or a
// record holds a negative count. A last record cut short by the end of the
// file (its header, or more values than bytes are left: a recording stopped
// mid-write) is left out with a warning, and the records before it replay.
ReplayTable ReadReplayFile(const std::string& path);

// The `recordreplay` backend. Options: `replay_file` (answer from that file,
// no network runs) and `record_file` (append what the engine reads); with both
// set it replays and writes nothing; with neither it works as `roundrobin`
// with every answer passed through a recording computation. Sub-backends as
// for `roundrobin`, created even when replaying.
//
// A replay file that cannot be read, or a record file that cannot be opened
// for appending, is refused at construction (Exception). A replayed value
// outside the range of the read that asks for it (QValue -1 .. 1, DValue
// 0 .. 1, MValue 0 or more, PValue any finite number; NaN never) shows a
// damaged file: that read throws Exception "Replay file <path> is corrupt:
// the record of hash 0x... replays Q = -5, outside -1 .. 1.".
//
// Threads: as RoundRobinNetwork; the replay table is only read after
// construction.
class RecordReplayNetwork final : public RoundRobinNetwork {
 public:
  RecordReplayNetwork(const std::shared_ptr<const NetworkDescription>& network,
                      const OptionsDict& options);

  // A ReplayComputation when replaying, else a RecordComputation around a
  // computation of the next sub-network.
  std::unique_ptr<NetworkComputation> CreateComputation() override;

 private:
  std::string replay_file_;
  std::string record_file_;
  std::unique_ptr<ReplayTable> replay_table_;
};

std::unique_ptr<Network> CreateRecordReplayBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options);

}  // namespace vantal
