#pragma once

// The training-data files of self-play: one folder per process, named
// "data-" and 12 random lower-case letters, made new (never shared with
// another process), and one gzip file per game, "game_" + the game number
// with at least six digits + ".gz", holding the game's training records back
// to back in the program's record version.
//
// A file is written under a temporary name (the final name + ".tmp") and
// renamed when it is complete, so a reader never meets a half-written
// game_*.gz: a file that fails to write is removed and reported.

#include <functional>
#include <string>
#include <vector>

#include "chess/position.h"
#include "mcts/training_record.h"

struct gzFile_s;  // zlib's stream

namespace vantal {

// Where a program makes its training-data folder.
enum class TrainingDataPlace {
  kWorkingDirectory,  // a relative path
  kProgramDirectory,  // zq4-blas, zq4-opencl: beside the program
};

// How a program writes its training data; the defaults are the newer
// programs'.
struct TrainingDataFormat {
  int record_version = kTrainingRecordVersion;  // zq4-blas, zq4-opencl: 4 (8292 bytes)
  TrainingDataPlace place = TrainingDataPlace::kWorkingDirectory;  // of the data- folder
};

// The folder of this process's training files, created in `place` on the
// first call (every call of a process gives the same place). Thread-safe.
// Throws Exception "Cannot create directory: <path>" when no folder can be
// made; the next call tries again.
std::string TrainingDataFolder(TrainingDataPlace place);

// Creates a folder `prefix` + a name from `draw_name` that does not exist yet,
// drawing again while the name is taken (up to 100 names). Returns its path;
// throws Exception "Cannot create directory: <path>" on any other failure.
std::string CreateNewFolder(const std::string& prefix,
                            const std::function<std::string()>& draw_name);
// "data-" and 12 letters 'a' + RandomSource::UniformInt(25).
std::string DrawTrainingFolderName();

// "<folder>/game_<number, zero-padded to 6 digits>.gz".
std::string TrainingFileName(const std::string& folder, int game_number);

// Writes one game's file. Not thread-safe; one writer per game.
class TrainingRecordWriter {
 public:
  // Makes the folder if it is missing and opens the file (under its temporary
  // name), to write records in `record_version`. Throws Exception "Cannot
  // create directory: <folder>" or "Cannot create gzip file <file name>" (and
  // for an unknown version, as TrainingRecordSize does, before any file).
  TrainingRecordWriter(const std::string& folder, int game_number,
                       int record_version = kTrainingRecordVersion);
  // A file that was not closed successfully is removed.
  ~TrainingRecordWriter();
  TrainingRecordWriter(const TrainingRecordWriter&) = delete;
  TrainingRecordWriter& operator=(const TrainingRecordWriter&) = delete;

  // Appends the record in the writer's version. Throws Exception "Unable to
  // write into <file name>".
  void WriteRecord(const TrainingRecord& record);
  // Finishes the gzip stream and gives the file its final name. Throws
  // Exception "Unable to write into <file name>" when any part of it could
  // not be written; the file is then removed.
  void Close();
  // The final name, as the game report shows it.
  const std::string& FileName() const { return file_name_; }

 private:
  void Discard();

  std::string file_name_;
  std::string temp_name_;
  gzFile_s* file_ = nullptr;  // the open stream; null when closed
  int version_;
};

// The result byte of a record of a game with this outcome: +1 when the side
// to move in the record won, -1 when it lost, 0 for a draw (or no result).
// Black to move is read from the side-to-move byte for input formats below 3
// and from bit 7 of the transform byte otherwise.
int8_t RecordResult(const TrainingRecord& record, GameOutcome outcome);

// Writes a finished game's records in order, each with its result and its
// plies left (the last record its own best m, every earlier one one more
// than the next). Nothing is written for no records.
void WriteGameRecords(const std::vector<TrainingRecord>& records, GameOutcome outcome,
                      TrainingRecordWriter* writer);

}  // namespace vantal
