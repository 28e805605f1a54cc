/*
 * Names, creates and fills the gzip files that hold training records. One folder is made per
 * process and remembered under a lock; a writer compresses one game into a temporary file in the
 * folder it is given, and Close renames that file. WriteGameRecords stamps the outcome and the
 * plies left on a copy of each record but does not close the writer, so its caller must call
 * Close, or the destructor deletes the file.
 */
#include "selfplay/training_data.h"

#include <zlib.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/platform.h"
#include "utils/random.h"

namespace vantal {
std::string DrawTrainingFolderName() {
  std::string name = "data-";
  for (int i = 0; i < 12; ++i) {
    name += static_cast<char>('a' + RandomSource::Instance().UniformInt(25));
  }
  return name;
}

std::string CreateNewFolder(const std::string& prefix,
                            const std::function<std::string()>& draw_name) {
  std::string path;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = prefix + draw_name();
    // Only a taken name leads to another draw. Any other failure throws at once, and 100 taken
    // names end in the throw after the loop.
    switch (MakeNewDirectory(path)) {
      case NewDirectory::kCreated:
        return path;
      case NewDirectory::kExists:
        continue;
      case NewDirectory::kFailed:
        throw Exception("Cannot create directory: " + path);
    }
  }
  throw Exception("Cannot create directory: " + path);
}

std::string TrainingDataFolder(TrainingDataPlace place) {
  static std::mutex mutex;
  static std::optional<std::string> folder;
  // Held while the folder is made, so two threads on their first call cannot create two. Once a
  // folder is set, `place` no longer matters.
  std::lock_guard<std::mutex> lock(mutex);
  if (!folder) {
    const std::string prefix = place == TrainingDataPlace::kProgramDirectory
                                   ? ProgramArguments::ProgramDirectory() + "/"
                                   : std::string();
    folder = CreateNewFolder(prefix, DrawTrainingFolderName);
  }
  return *folder;
}

std::string TrainingFileName(const std::string& folder, int game_number) {
  char digits[32];
  // Six is a minimum width: 42 gives game_000042.gz, while 1234567 keeps its seven digits.
  std::snprintf(digits, sizeof(digits), "%06d", game_number);
  return folder + "/game_" + digits + ".gz";
}

TrainingRecordWriter::TrainingRecordWriter(const std::string& folder, int game_number,
                                           int record_version)
    : file_name_(TrainingFileName(folder, game_number)),
      temp_name_(file_name_ + ".tmp"),
      version_(record_version) {
  TrainingRecordSize(version_);  // An unknown version fails before a file exists.
  if (!MakeDirectory(folder)) throw Exception("Cannot create directory: " + folder);
  file_ = gzopen(temp_name_.c_str(), "wb");
  if (file_ == nullptr) throw Exception("Cannot create gzip file " + file_name_);
}

TrainingRecordWriter::~TrainingRecordWriter() { Discard(); }

void TrainingRecordWriter::Discard() {
  // Close also leaves file_ null, so destroying a closed writer does not touch the finished file.
  if (file_ == nullptr) return;
  gzclose(file_);
  file_ = nullptr;
  std::remove(temp_name_.c_str());
}

void TrainingRecordWriter::WriteRecord(const TrainingRecord& record) {
  const std::string bytes = TrainingRecordBytes(record, version_);
  const int size = static_cast<int>(bytes.size());
  // gzwrite returns the count of uncompressed bytes it took, 0 on an error. After a failure file_
  // is null, so later calls of WriteRecord and Close throw too.
  if (file_ == nullptr || gzwrite(file_, bytes.data(), bytes.size()) != size) {
    Discard();
    throw Exception("Unable to write into " + file_name_);
  }
}

void TrainingRecordWriter::Close() {
  if (file_ == nullptr) throw Exception("Unable to write into " + file_name_);
  // The last compressed block and the trailer are written here: a full disk
  // shows up now, not in WriteRecord.
  const int status = gzclose(file_);
  // gzclose frees the stream even when it reports an error; a pointer left here would be closed
  // again by the destructor.
  file_ = nullptr;
  if (status != Z_OK || std::rename(temp_name_.c_str(), file_name_.c_str()) != 0) {
    std::remove(temp_name_.c_str());
    throw Exception("Unable to write into " + file_name_);
  }
}

int8_t RecordResult(const TrainingRecord& record, GameOutcome outcome) {
  const bool black_to_move = record.input_format < 3 ? record.side_to_move_or_enpassant != 0
                                                     : (record.transform_flags & 0x80) != 0;
  switch (outcome) {
    case GameOutcome::kWhiteWon:
      return black_to_move ? -1 : 1;
    case GameOutcome::kBlackWon:
      return black_to_move ? 1 : -1;
    default:
      return 0;
  }
}

void WriteGameRecords(const std::vector<TrainingRecord>& records, GameOutcome outcome,
                      TrainingRecordWriter* writer) {
  if (records.empty()) return;
  // Three records whose last best_m is 5 start at 3 + 5 - 1 = 7 and get 7, 6 and 5.
  float plies_left = static_cast<float>(records.size()) + records.back().best_m - 1.0f;
  for (const TrainingRecord& record : records) {
    TrainingRecord copy = record;
    copy.result = RecordResult(record, outcome);
    copy.plies_left = plies_left;
    plies_left -= 1.0f;
    writer->WriteRecord(copy);
  }
}

}  // namespace vantal
