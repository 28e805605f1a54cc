#include "neural/network_record.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

#include "chess/hash.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/optionsdict.h"
#include "utils/text.h"

namespace vantal {
namespace {

// Serialises every append to any record file of the process.
std::mutex record_file_mutex;

uint64_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

void AppendLittleEndian(uint64_t value, int bytes, std::string* out) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint64_t DecodeLittleEndian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Records every answer the engine reads for each sample, up to the sample's
// second QValue call, and appends them to the record file when destroyed.
class RecordComputation final : public NetworkComputation {
 public:
  RecordComputation(std::unique_ptr<NetworkComputation> sub, std::string record_file)
      : sub_(std::move(sub)), record_file_(std::move(record_file)) {}

  ~RecordComputation() override {
    try {
      WriteRecords();
    } catch (const std::exception& e) {
      // A destructor cannot throw; the failure goes to the log and stderr.
      CERR << "Records of " << hashes_.size() << " positions were not written: " << e.what();
    }
  }

  void PushInput(EncodedPlanes&& input) override {
    hashes_.push_back(HashEncodedPlanes(input));
    values_.emplace_back();
    q_counts_.push_back(0);
    sub_->PushInput(std::move(input));
  }
  void Evaluate() override { sub_->Evaluate(); }
  int InputCount() const override { return sub_->InputCount(); }

  float QValue(int sample) const override {
    ++q_counts_[sample];
    return Record(sample, sub_->QValue(sample));
  }
  float DValue(int sample) const override { return Record(sample, sub_->DValue(sample)); }
  float PValue(int sample, int move_index) const override {
    return Record(sample, sub_->PValue(sample, move_index));
  }
  float MValue(int sample) const override { return Record(sample, sub_->MValue(sample)); }

 private:
  float Record(int sample, float value) const {
    if (q_counts_[sample] <= 1) values_[sample].push_back(value);
    return value;
  }

  void WriteRecords() const {
    if (record_file_.empty()) return;
    std::string bytes;
    for (size_t i = 0; i < hashes_.size(); ++i) EncodeRecord(hashes_[i], values_[i], &bytes);
    AppendRecordRun(record_file_, bytes);
  }

  std::unique_ptr<NetworkComputation> sub_;
  const std::string record_file_;
  std::vector<uint64_t> hashes_;
  // Read accessors are const in the interface; recording is the point here.
  mutable std::vector<int32_t> q_counts_;
  mutable std::vector<std::vector<float>> values_;
};

// Answers every read from the replay table, in the order the values were
// recorded; no network runs. A value replayed outside the range of what it is
// read as (Q -1 .. 1, D 0 .. 1, M 0 or more, all finite) can only come from a
// damaged file: it throws Exception naming the file.
class ReplayComputation final : public NetworkComputation {
 public:
  ReplayComputation(const ReplayTable* table, const std::string* path)
      : table_(table), path_(path) {}

  void PushInput(EncodedPlanes&& input) override {
    hashes_.push_back(HashEncodedPlanes(input));
    cursors_.push_back(0);
  }
  void Evaluate() override {}
  int InputCount() const override { return static_cast<int>(hashes_.size()); }
  float QValue(int sample) const override {
    return InRange(sample, "Q", Replay(sample), -1.0f, 1.0f, "-1 .. 1");
  }
  float DValue(int sample) const override {
    return InRange(sample, "D", Replay(sample), 0.0f, 1.0f, "0 .. 1");
  }
  float PValue(int sample, int) const override {
    return InRange(sample, "P", Replay(sample), kLowest, kHighest, "the finite numbers");
  }
  float MValue(int sample) const override {
    return InRange(sample, "M", Replay(sample), 0.0f, kHighest, "0 or more");
  }

 private:
  static constexpr float kLowest = std::numeric_limits<float>::lowest();
  static constexpr float kHighest = std::numeric_limits<float>::max();

  float InRange(int sample, const char* what, float value, float low, float high,
                const char* range) const {
    if (value >= low && value <= high) return value;
    throw Exception("Replay file " + *path_ + " is corrupt: the record of hash " +
                    HexHash(hashes_[sample]) + " replays " + what + " = " +
                    FormatNumber("%g", value) + ", outside " + range + ".");
  }
  static std::string HexHash(uint64_t hash) {
    char text[19];
    std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(hash));
    return text;
  }

  // Calls 1..n answer v[0..n-1]; calls n+1..2n the same again; then v[3..n-1]
  // (past Q, D and M); after that 0.
  float Replay(int sample) const {
    const auto it = table_->find(hashes_[sample]);
    if (it == table_->end()) return 0.0f;
    const std::vector<float>& v = it->second;
    const uint64_t n = v.size();
    const uint64_t c = cursors_[sample];
    uint64_t index;
    if (c < n) {
      index = c;
    } else if (c - n < n) {
      index = c - n;
    } else if (c - 2 * n + 3 < n) {
      index = c - 2 * n + 3;
    } else {
      return 0.0f;
    }
    cursors_[sample] = c + 1;
    return v[index];
  }

  std::vector<uint64_t> hashes_;
  mutable std::vector<uint64_t> cursors_;
  const ReplayTable* table_;
  const std::string* path_;
};

}  // namespace

uint64_t HashEncodedPlanes(const EncodedPlanes& planes) {
  uint64_t h = 0x2134435d4534ULL;
  for (const auto& plane : planes) {
    const uint64_t a = HashWordList({h, plane.mask});
    h = HashWordList({a, FloatBits(plane.value)});
  }
  return h;
}

void EncodeRecord(uint64_t hash, const std::vector<float>& values, std::string* out) {
  AppendLittleEndian(hash, 8, out);
  AppendLittleEndian(static_cast<uint32_t>(values.size()), 4, out);
  for (const float value : values) AppendLittleEndian(FloatBits(value), 4, out);
}

void AppendRecordRun(const std::string& path, const std::string& bytes) {
  namespace fs = std::filesystem;
  const std::lock_guard<std::mutex> lock(record_file_mutex);
  // The length to cut back to when the write fails (regular files only).
  std::error_code error;
  std::optional<uintmax_t> old_size;
  if (fs::is_regular_file(path, error)) {
    const uintmax_t size = fs::file_size(path, error);
    if (!error) old_size = size;
  } else if (!fs::exists(path, error)) {
    old_size = 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) throw Exception("Cannot open record file for appending: " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  bool written = out.good();
  out.close();
  written = written && !out.fail();
  if (written) return;
  std::string outcome = "; the partial run could not be removed";
  if (old_size) {
    fs::resize_file(path, *old_size, error);
    if (!error) outcome = "; the partial run was removed";
  }
  throw Exception("Could not write " + std::to_string(bytes.size()) + " bytes to record file " +
                  path + outcome);
}

namespace {

// A record that runs past the end of the file can only be the last one, left
// by a recording that was stopped while it wrote: the records before it are
// whole and replay.
void DropCutShortRecord(const std::string& path, std::streamoff offset, const std::string& what) {
  CERR << "Replay file " << path << " is cut short: the record at byte " << offset << what
       << "; it is left out.";
}

}  // namespace

ReplayTable ReadReplayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Exception("Cannot open replay file: " + path);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) throw Exception("Cannot read replay file: " + path);

  ReplayTable table;
  std::streamoff offset = 0;
  std::vector<unsigned char> buffer;
  while (offset < size) {
    const std::streamoff left = size - offset;
    unsigned char header[12];
    if (left < 12) {
      DropCutShortRecord(path, offset,
                         " needs 12 header bytes, " + std::to_string(left) + " are left");
      break;
    }
    if (!in.read(reinterpret_cast<char*>(header), sizeof(header))) {
      throw Exception("Cannot read replay file: " + path);
    }
    const uint64_t hash = DecodeLittleEndian(header, 8);
    const int32_t n =
        static_cast<int32_t>(static_cast<uint32_t>(DecodeLittleEndian(header + 8, 4)));
    if (n < 0) {
      throw Exception("Replay file " + path + " is corrupt: the record at byte " +
                      std::to_string(offset) + " has the negative value count " +
                      std::to_string(n) + ".");
    }
    const std::streamoff needed = 4 * static_cast<std::streamoff>(n);
    if (needed > left - 12) {
      DropCutShortRecord(path, offset,
                         " holds " + std::to_string(n) + " values (" + std::to_string(needed) +
                             " bytes), " + std::to_string(left - 12) + " bytes are left");
      break;
    }
    buffer.resize(static_cast<size_t>(needed));
    if (needed > 0 && !in.read(reinterpret_cast<char*>(buffer.data()), needed)) {
      throw Exception("Cannot read replay file: " + path);
    }
    // The first record of a hash with any values wins; later ones are skipped.
    std::vector<float>& entry = table[hash];
    if (entry.empty()) {
      entry.reserve(static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        const uint32_t bits = static_cast<uint32_t>(DecodeLittleEndian(&buffer[4 * i], 4));
        float value;
        std::memcpy(&value, &bits, sizeof(value));
        entry.push_back(value);
      }
    }
    offset += 12 + needed;
  }
  return table;
}

RecordReplayNetwork::RecordReplayNetwork(const std::shared_ptr<const NetworkDescription>& network,
                                         const OptionsDict& options)
    : RoundRobinNetwork(network, options),
      replay_file_(options.GetStringOr("replay_file", "")),
      record_file_(options.GetStringOr("record_file", "")) {
  if (!replay_file_.empty()) {
    replay_table_ = std::make_unique<ReplayTable>(ReadReplayFile(replay_file_));
  } else if (!record_file_.empty()) {
    // Found out now rather than when the first batch is dropped.
    AppendRecordRun(record_file_, "");
  }
}

std::unique_ptr<NetworkComputation> RecordReplayNetwork::CreateComputation() {
  if (replay_table_) {
    return std::make_unique<ReplayComputation>(replay_table_.get(), &replay_file_);
  }
  return std::make_unique<RecordComputation>(PickNetwork().CreateComputation(), record_file_);
}

std::unique_ptr<Network> CreateRecordReplayBackend(
    const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
  return std::make_unique<RecordReplayNetwork>(network, options);
}

namespace {
const BackendRegistration kRecordReplayRegistration("recordreplay", CreateRecordReplayBackend,
                                                    -999);
}  // namespace

}  // namespace vantal
