#include "neural/loader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

#include "neural/net_checks.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace vantal {
namespace {

constexpr size_t kInitialBufferSize = 8 * 1024 * 1024;
// gzread takes and returns an int; larger contents are read in pieces.
constexpr size_t kMaxReadPiece = size_t{1} << 30;
// Neither reader takes more (the library's sizes are ints); the limit also
// stops a small file that inflates without end from taking all memory.
constexpr size_t kMaxContentSize = size_t{1} << 31;
constexpr int64_t kMinNetworkFileSize = 500000;
constexpr int kDiscoveryProbeBytes = 256;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct GzCloser {
  void operator()(gzFile_s* file) const { gzclose(file); }
};
using GzReader = std::unique_ptr<gzFile_s, GzCloser>;

// zlib puts the name it was opened with in front of its texts; a reader on a
// descriptor calls itself "<fd:N>", which tells the user nothing, so the
// file's path takes its place.
std::string GzErrorText(gzFile file, const std::string& path) {
  int errnum = Z_OK;
  const char* error = gzerror(file, &errnum);
  std::string text = error != nullptr && *error != '\0' ? error : "gzip error";
  if (text.rfind("<fd:", 0) == 0) {
    const size_t colon = text.find(": ");
    if (colon != std::string::npos) text.erase(0, colon + 2);
  }
  return path + ": " + text;
}

// The last four bytes of a program file with embedded weights.
constexpr char kTrailerMark[] = "Zq4!";

// Positions `fd` at the start of the embedded payload and returns its length.
uint64_t SeekEmbeddedPayload(int fd) {
  unsigned char trailer[8];
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 8 || lseek(fd, end - 8, SEEK_SET) < 0 || read(fd, trailer, 8) != 8 ||
      std::memcmp(trailer + 4, kTrailerMark, 4) != 0) {
    throw Exception("No embedded file detected.");
  }
  const uint64_t length = uint64_t{trailer[0]} | uint64_t{trailer[1]} << 8 |
                          uint64_t{trailer[2]} << 16 | uint64_t{trailer[3]} << 24;
  // A length beyond the file would make us read from before its start.
  if (length > static_cast<uint64_t>(end - 8)) {
    throw Exception("Invalid embedded weights: the payload length exceeds the program file.");
  }
  if (lseek(fd, end - 8 - static_cast<off_t>(length), SEEK_SET) < 0) {
    throw Exception("No embedded file detected.");
  }
  return length;
}

std::string ReadAll(gzFile file, const std::string& path) {
  std::string content;
  try {
    content.resize(kInitialBufferSize);
    size_t offset = 0;
    while (true) {
      const size_t wanted = std::min(content.size() - offset, kMaxReadPiece);
      const int got = gzread(file, content.data() + offset, static_cast<unsigned>(wanted));
      if (got < 0) throw Exception(GzErrorText(file, path));
      offset += got;
      if (static_cast<size_t>(got) < wanted) break;
      if (offset >= kMaxContentSize) throw Exception("Invalid weight file: too large.");
      if (offset == content.size()) content.resize(content.size() * 2);
    }
    content.resize(offset);
  } catch (const std::bad_alloc&) {
    throw Exception("Weights file is too large to read into memory.");
  }
  // A short read also happens when a gzip stream is cut off; zlib then
  // records an error instead of ending quietly.
  int errnum = Z_OK;
  gzerror(file, &errnum);
  if (errnum != Z_OK) throw Exception(GzErrorText(file, path));
  return content;
}

struct Candidate {
  int64_t time;
  std::string path;
};

enum class ProbeResult { kUnusable, kTextFormat, kBinary };

// Reads the first bytes of a candidate through the gzip reader.
ProbeResult ProbeNetworkFile(const std::string& path) {
  GzReader file(gzopen(path.c_str(), "rb"));
  if (!file) return ProbeResult::kUnusable;
  unsigned char head[kDiscoveryProbeBytes + 1] = {};
  const int got = gzread(file.get(), head, kDiscoveryProbeBytes);
  if (got < 0) return ProbeResult::kUnusable;
  const char* text = reinterpret_cast<const char*>(head);
  char* number_end = nullptr;
  const long number = std::strtol(text, &number_end, 10);
  if (number_end != text && number == 2) return ProbeResult::kTextFormat;
  if (got >= 5) {
    const uint32_t magic =
        head[1] | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 24;
    if (magic == kWeightsMagic) return ProbeResult::kBinary;
  }
  return ProbeResult::kUnusable;
}

}  // namespace

std::string EmbeddedWeightsTrailer(uint32_t payload_length) {
  std::string trailer;
  for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<char>(payload_length >> (8 * i)));
  return trailer + kTrailerMark;
}

std::string ReadWeightsFileBytes(const std::string& path, const std::string& program_path) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Exception("Cannot read weights from " + path);
  const bool embedded = !program_path.empty() && path == program_path;
  const uint64_t payload_length = embedded ? SeekEmbeddedPayload(fd.get()) : 0;

  const int reader_fd = dup(fd.get());
  if (reader_fd < 0) throw Exception("Cannot process file " + path);
  GzReader file(gzdopen(reader_fd, "rb"));
  if (!file) {
    close(reader_fd);
    throw Exception("Cannot process file " + path);
  }
  fd.Close();
  gzbuffer(file.get(), 256 * 1024);
  std::string content = ReadAll(file.get(), path);
  // An uncompressed payload would run on into the trailer.
  if (embedded && gzdirect(file.get()) && content.size() > payload_length) {
    content.resize(payload_length);
  }
  return content;
}

pbvantal::Net LoadWeightsFile(const std::string& path, const std::string& program_path,
                              WeightsParser parser) {
  const std::string content = ReadWeightsFileBytes(path, program_path);
  if (content.size() < 2) throw Exception("Invalid weight file: too small.");
  if (content[0] == '1' && content[1] == '\n') {
    throw Exception("Invalid weight file: no longer supported.");
  }
  if (content[0] == '2' && content[1] == '\n') {
    throw Exception(
        "Text format weights files are no longer supported. Use a command line tool to "
        "convert it to the new format.");
  }
  return ParseAndValidateNet(content, parser);
}

void ParseNetWithOwnReader(std::string_view bytes, pbvantal::Net& net) {
  net.Reset();
  net.MergeFromWire(bytes);
}

pbvantal::Net ParseAndValidateNet(std::string_view bytes, WeightsParser parser) {
  CheckNetEntryCounts(bytes);
  pbvantal::Net net;
  parser(bytes, net);
  if (net.magic() != kWeightsMagic) throw Exception("Invalid weight file: bad header.");
  // Compared as a triple, so that no component can overflow into another.
  const auto& v = net.min_version();
  if (std::make_tuple(v.major(), v.minor(), v.patch()) >
      std::make_tuple(kWeightsProgramVersion.major, kWeightsProgramVersion.minor,
                      kWeightsProgramVersion.patch)) {
    throw Exception("Invalid weight file.");
  }
  if (net.format().weights_encoding() != pbvantal::Format::LINEAR16) {
    throw Exception("Invalid weight file: unsupported encoding.");
  }
  CheckNetLayers(net);
  return net;
}

std::string FindNewestWeightsFile(const std::string& program_directory, pbvantal::Net* loaded,
                                  const WeightsReading& reading) {
  std::vector<Candidate> candidates;
  for (const std::string suffix : {"", "/networks"}) {
    const std::string directory = program_directory + suffix;
    for (const std::string& name : ListFilesInDirectory(directory)) {
      const std::string path = directory + "/" + name;
      const std::optional<FileInfo> info = ReadFileInfo(path);
      if (!info) {
        if (reading.discovery_stops_on_unreadable_file) {
          throw Exception("Cannot stat file: " + path);
        }
        continue;
      }
      if (info->size < kMinNetworkFileSize) continue;
      candidates.push_back({info->last_write_time, path});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.time, a.path) > std::tie(b.time, b.path);
  });

  for (const Candidate& candidate : candidates) {
    switch (ProbeNetworkFile(candidate.path)) {
      case ProbeResult::kUnusable:
        continue;
      case ProbeResult::kTextFormat:
        // The loader refuses this format; an older binary file may follow.
        LOGFILE << "Skipping text-format network file: " << candidate.path;
        continue;
      case ProbeResult::kBinary:
        break;
    }
    try {
      pbvantal::Net net =
          LoadWeightsFile(candidate.path, ProgramArguments::ProgramPath(), reading.parser);
      CERR << "Found pb network file: " << candidate.path;
      if (loaded) *loaded = std::move(net);
      return candidate.path;
    } catch (const Exception& e) {
      LOGFILE << "Skipping network file " << candidate.path << ": " << e.what();
    }
  }
  LOGFILE << "Network weights file not found.";
  return {};
}

}  // namespace vantal
