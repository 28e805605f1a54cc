/*
 * Writes weights files to scratch directories and reads them back through the loader, checking
 * what loads, what is refused and with which message. Content passes through three stages, each
 * tested on its own terms: getting the bytes, from plain, gzip or embedded payloads; parsing and
 * validating them; and choosing the newest loadable file in a directory. Expected messages come
 * from calling BuildRandomNet again, so the tests need it to give equal networks for equal shapes.
 * Many cases run twice, with the default parser and with the Protocol Buffers library, whose error
 * texts differ for damaged bytes.
 */
#include "neural/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "fixtures/network_writer.h"
#include "protobuf_net_parser.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

namespace fs = std::filesystem;
using testing::Hex;
using testing::ReadFile;
using testing::ScratchDir;
using testing::SmallNetShape;
using testing::WriteFile;

std::string SmallNetBytes(const NetworkShape& shape = SmallNetShape()) {
  return SerializeNet(BuildRandomNet(shape));
}

std::string Gzip(const std::string& content) {
  // compressBound allows for zlib's own 6-byte wrapper. The gzip header and trailer take 18 bytes,
  // which the extra 32 cover, so a single deflate call can finish.
  uLongf size = compressBound(content.size()) + 32;
  std::string out(size, '\0');
  z_stream s{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own.
  deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  s.avail_in = static_cast<uInt>(content.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  // Cuts the buffer from the upper bound down to the bytes deflate wrote.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The payload, then its length and "Zq4!".
std::string WithTrailer(const std::string& prefix, const std::string& payload, uint32_t length) {
  std::string out = prefix + payload;
  // Least significant byte first: a length of 300 = 0x12c is stored as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  return out + "Zq4!";
}

// Pads wire bytes with an unknown field 7 to exactly `size` bytes.
std::string PadTo(std::string bytes, size_t size) {
  for (size_t n = 0; n < size; ++n) {
    std::string field = Hex("3a");
    size_t v = n;
    // The loop body runs before the check, so a length of 0 still gets its one byte.
    do {
      field.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    if (bytes.size() + field.size() + n == size) return bytes + field + std::string(n, 'x');
  }
  ADD_FAILURE() << "cannot pad to " << size;
  return bytes;
}

// How zq4-blas and zq4-opencl read weights: with the Protocol Buffers
// library, and a discovery that stops at an entry it cannot examine.
constexpr WeightsReading kLibraryReading{ParseNetWithProtobuf, true};

pbvantal::Net LoadWithLibrary(const std::string& path) {
  // The parser is the third parameter, so the program path has to be spelled out to reach it.
  return LoadWeightsFile(path, ProgramArguments::ProgramPath(), kLibraryReading.parser);
}

TEST(LoadWeightsFile, GzipAndPlainFilesGiveTheSameMessage) {
  ScratchDir dir;
  const std::string bytes = SmallNetBytes();
  WriteWeightsFile(dir / "net.gz", bytes, true);
  WriteWeightsFile(dir / "net.pb", bytes, false);
  // Makes sure the first file really is compressed. If it weren't, the comparisons below would say
  // nothing about gzip.
  EXPECT_NE(ReadFile(dir / "net.gz"), bytes);
  EXPECT_EQ(ReadWeightsFileBytes(dir / "net.gz"), bytes);
  const pbvantal::Net expected = BuildRandomNet(SmallNetShape());
  EXPECT_EQ(LoadWeightsFile(dir / "net.gz"), expected);
  EXPECT_EQ(LoadWeightsFile(dir / "net.pb"), expected);
  EXPECT_EQ(LoadWithLibrary(dir / "net.gz"), expected);
}

struct ContentCase {
  const char* name;
  std::string content;
  const char* message;  // kNoException when the file loads
  const char* library_message;
};

// The lowest program version the file asks for, with everything else as in the small network.
NetworkShape WithVersion(uint32_t major, uint32_t minor, uint32_t patch) {
  NetworkShape shape = SmallNetShape();
  shape.min_version[0] = major;
  shape.min_version[1] = minor;
  shape.min_version[2] = patch;
  return shape;
}

class LoadWeightsContent : public ::testing::TestWithParam<ContentCase> {};

// The file names carry no extension, so the format has to be recognized from the content. Checks
// such as the minimum size must apply to the unpacked bytes: the gzip form of an empty file isn't
// empty, yet it has to be reported as too small.
TEST_P(LoadWeightsContent, GzipAndPlainAlike) {
  const ContentCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir / "plain", c.content);
  WriteFile(dir / "gzip", Gzip(c.content));
  for (const char* name : {"plain", "gzip"}) {
    EXPECT_EQ(ErrorOf([&] { LoadWeightsFile(dir / name); }), c.message) << name;
    EXPECT_EQ(ErrorOf([&] { LoadWithLibrary(dir / name); }), c.library_message) << name;
  }
}

const char kTextFormat[] =
    "Text format weights files are no longer supported. Use a command line tool to convert it "
    "to the new format.";
const char kParseError[] = "Invalid weight file: parse error.";

// The cases show the order of the checks: size, old text formats, magic, parsing, then version and
// encoding. MagicOnly passes the first four and fails on the encoding it lacks. The version limit
// is inclusive: a file asking for the program's own version loads, and one patch more is refused.
// The two parsers disagree on the text only for Truncated and Unparseable.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadWeightsContent,
    ::testing::Values(
        ContentCase{"Empty", "", "Invalid weight file: too small.",
                    "Invalid weight file: too small."},
        ContentCase{"OneByte", "\x0d", "Invalid weight file: too small.",
                    "Invalid weight file: too small."},
        ContentCase{"FormatOne", "1\n0.1 0.2", "Invalid weight file: no longer supported.",
                    "Invalid weight file: no longer supported."},
        ContentCase{"TextFormat", "2\n0.1 0.2", kTextFormat, kTextFormat},
        ContentCase{"NoMagic", Hex("12 01 78"), "Invalid weight file: bad header.",
                    "Invalid weight file: bad header."},
        ContentCase{"WrongMagic", SmallNetBytes([] {
                      NetworkShape s = SmallNetShape();
                      // Only the magic changes, so the rest of the file can't be the cause of the
                      // error.
                      s.magic = 0x2d8;
                      return s;
                    }()),
                    "Invalid weight file: bad header.", "Invalid weight file: bad header."},
        ContentCase{"Truncated", SmallNetBytes().substr(0, 200), "The file is truncated.",
                    kParseError},
        ContentCase{"Unparseable", Hex("0d d7 02 00 00 0b"), "The file seems to be unparseable.",
                    kParseError},
        ContentCase{"NewerMajor", SmallNetBytes(WithVersion(1, 0, 0)), "Invalid weight file.",
                    "Invalid weight file."},
        ContentCase{
            "NewerPatch",
            SmallNetBytes(WithVersion(kWeightsProgramVersion.major, kWeightsProgramVersion.minor,
                                      kWeightsProgramVersion.patch + 1)),
            "Invalid weight file.", "Invalid weight file."},
        ContentCase{
            "SameVersion",
            SmallNetBytes(WithVersion(kWeightsProgramVersion.major, kWeightsProgramVersion.minor,
                                      kWeightsProgramVersion.patch)),
            kNoException, kNoException},
        // Files that need no newer program load; a missing min_version needs none.
        ContentCase{"OlderVersion", SmallNetBytes(WithVersion(0, 0, 999)), kNoException,
                    kNoException},
        ContentCase{"MissingVersion", SmallNetBytes([] {
                      NetworkShape s = SmallNetShape();
                      // Leaves the field out altogether, which is a different file from one that
                      // asks for version 0.0.0.
                      s.has_min_version = false;
                      return s;
                    }()),
                    kNoException, kNoException},
        ContentCase{"UnknownEncoding", SmallNetBytes([] {
                      NetworkShape s = SmallNetShape();
                      s.encoding = 0;
                      return s;
                    }()),
                    "Invalid weight file: unsupported encoding.",
                    "Invalid weight file: unsupported encoding."},
        ContentCase{"MagicOnly", Hex("0d d7 02 00 00"),
                    "Invalid weight file: unsupported encoding.",
                    "Invalid weight file: unsupported encoding."}),
    [](const auto& test) { return std::string(test.param.name); });

// The text is fixed only for a missing file. For a directory it is enough that some error is
// raised.
TEST(ReadWeightsFileBytes, ReportsFilesItCannotRead) {
  ScratchDir dir;
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFileBytes(dir / "missing"); }),
            "Cannot read weights from " + (dir / "missing"));
  // A directory opens but does not read.
  EXPECT_NE(ErrorOf([&] { ReadWeightsFileBytes(dir.path()); }), kNoException);
}

TEST(ReadWeightsFileBytes, CutOffOrDamagedGzipIsAnError) {
  ScratchDir dir;
  const std::string gz = Gzip(SmallNetBytes());
  // zlib's texts, with the file's path in front (not the descriptor's name).
  WriteFile(dir / "cut", gz.substr(0, gz.size() / 2));
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFileBytes(dir / "cut"); }),
            dir / "cut" + ": unexpected end of file");
  std::string damaged = gz;
  // Starts beyond the 10-byte gzip header, so the file is still taken for gzip and the damage lies
  // in the compressed data. Which complaint zlib raises depends on where decoding breaks, so only
  // the path in front is compared.
  for (size_t i = 20; i < 60; ++i) damaged[i] = static_cast<char>(0xff);
  WriteFile(dir / "damaged", damaged);
  EXPECT_THAT(ErrorOf([&] { ReadWeightsFileBytes(dir / "damaged"); }),
              ::testing::StartsWith(dir / "damaged" + ": "));
  // An embedded payload is named by the program's path.
  const std::string program = dir / "zq4";
  const std::string cut = gz.substr(0, gz.size() / 2);
  // The trailer states the true length of the cut payload. The length check therefore passes, and
  // the error comes from unpacking.
  WriteFile(program, WithTrailer("code", cut, cut.size()));
  EXPECT_EQ(ErrorOf([&] { ReadWeightsFileBytes(program, program); }),
            program + ": unexpected end of file");
}

TEST(ReadWeightsFileBytes, ContentOfExactlyTheFirstBufferAndBeyond) {
  ScratchDir dir;
  // 8388608 bytes is 8 MiB. The sizes are exactly that, one byte more, and three times that plus
  // 5, so reading has to continue past a full buffer and end on a partly filled one.
  for (const size_t size : {size_t{8388608}, size_t{8388609}, size_t{3 * 8388608 + 5}}) {
    std::string content(size, '\0');
    // Marks every 4093rd byte with its running number modulo 256. As 4093 is odd, the marks fall
    // at different offsets in each power-of-two block, so a block that is lost, repeated or
    // swapped changes the content. The leading zero keeps the plain file from looking like gzip.
    for (size_t i = 0; i < size; i += 4093) content[i] = static_cast<char>(i / 4093);
    WriteFile(dir / "plain", content);
    WriteFile(dir / "gzip", Gzip(content));
    EXPECT_EQ(ReadWeightsFileBytes(dir / "plain"), content) << size;
    EXPECT_EQ(ReadWeightsFileBytes(dir / "gzip"), content) << size;
  }
}

// The second argument tells the loader which path is the program. When it equals the first, the
// payload is located from the end of the file: the last 8 bytes are length and marker, and the
// payload lies directly before them.
TEST(ReadWeightsFileBytes, EmbeddedWeights) {
  ScratchDir dir;
  const std::string bytes = SmallNetBytes();
  const std::string gz = Gzip(bytes);
  const std::string program = dir / "zq4";
  const pbvantal::Net expected = BuildRandomNet(SmallNetShape());

  // Whatever precedes the payload, compressed or not.
  WriteFile(program, WithTrailer("\x7f"
                                 "ELF and the program's code",
                                 gz, gz.size()));
  EXPECT_EQ(LoadWeightsFile(program, program), expected);
  WriteFile(program, WithTrailer("code", bytes, bytes.size()));
  EXPECT_EQ(LoadWeightsFile(program, program), expected);
  // With no code in front, the payload starts at offset 0, the smallest offset a valid length can
  // lead to.
  WriteFile(program, WithTrailer("", bytes, bytes.size()));
  EXPECT_EQ(LoadWeightsFile(program, program), expected);

  // Only the program path itself is read as a program file.
  EXPECT_NE(ErrorOf([&] { LoadWeightsFile(program); }), kNoException);

  // The marker alone is only 4 bytes, too short to hold a length as well, and must count as no
  // embedded file.
  for (const std::string& content :
       {std::string("code without weights"), std::string("Zq4!"), std::string()}) {
    WriteFile(program, content);
    EXPECT_EQ(ErrorOf([&] { LoadWeightsFile(program, program); }), "No embedded file detected.");
  }
  // A length that reaches before the start of the file.
  WriteFile(program, WithTrailer("ab", gz, gz.size() + 3));
  EXPECT_EQ(ErrorOf([&] { LoadWeightsFile(program, program); }),
            "Invalid embedded weights: the payload length exceeds the program file.");
  WriteFile(program, WithTrailer("ab", gz, 0xffffffffu));
  EXPECT_EQ(ErrorOf([&] { LoadWeightsFile(program, program); }),
            "Invalid embedded weights: the payload length exceeds the program file.");
  // A length that takes in bytes before the payload: they are content.
  WriteFile(program, WithTrailer("ab", gz, gz.size() + 2));
  EXPECT_NE(ErrorOf([&] { LoadWeightsFile(program, program); }), kNoException);
}

// Network-file discovery.
class FindNewestWeightsFileTest : public ::testing::Test {
 protected:
  // Discovery also looks in this subdirectory, and WriteFile needs it to exist.
  void SetUp() override { fs::create_directories(dir_ / "networks"); }

  // A valid network file of exactly `size` bytes (uncompressed).
  std::string Network(const std::string& name, size_t size, int age_seconds,
                      const NetworkShape& shape = SmallNetShape()) {
    // Padding makes the size exact, so a test can sit right at the size limit while the file still
    // loads.
    return File(name, PadTo(SmallNetBytes(shape), size), age_seconds);
  }
  std::string File(const std::string& name, const std::string& content, int age_seconds) {
    const std::string path = dir_ / name;
    WriteFile(path, content);
    // Set after writing, because writing would reset the time. A larger age means an older file.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    return path;
  }
  std::string Find(pbvantal::Net* loaded = nullptr, const WeightsReading& reading = {}) {
    // The default reading passes over entries it can't examine, while kLibraryReading raises an
    // error for them.
    return FindNewestWeightsFile(dir_.path(), loaded, reading);
  }

  // Each test gets its own fixture object and with it its own directory, so files can't leak from
  // one test into another.
  ScratchDir dir_;
};

TEST_F(FindNewestWeightsFileTest, NewestTakenAlsoFromTheSubdirectory) {
  Network("old.pb", 600000, 100);
  const std::string newer = Network("networks/new.pb", 600000, 10);
  EXPECT_EQ(Find(), newer);
  const std::string newest = Network("newest.pb", 600000, 1);
  EXPECT_EQ(Find(), newest);
}

// The small file is the newer one, yet the older file is chosen: size is a condition for being a
// candidate, not a tie-breaker. A file of exactly 500000 bytes qualifies.
TEST_F(FindNewestWeightsFileTest, FilesBelow500000BytesAreNeverCandidates) {
  Network("small.pb", 499999, 1);
  EXPECT_EQ(Find(), "");
  const std::string big = Network("big.pb", 500000, 100);
  EXPECT_EQ(Find(), big);
}

TEST_F(FindNewestWeightsFileTest, EqualTimesTakeTheGreaterPath) {
  const std::string a = Network("a.pb", 500000, 50);
  const std::string b = Network("b.pb", 500000, 50);
  // The two calls above read the clock separately, so their times can differ slightly. Copying one
  // makes them truly equal and leaves the path to decide.
  fs::last_write_time(b, fs::last_write_time(a));
  EXPECT_EQ(Find(), b);
}

TEST_F(FindNewestWeightsFileTest, PassesOverFilesItCannotLoad) {
  // The oldest file of all, so Find returns it only if every newer one was refused. The others are
  // kept above 500000 bytes, or their size alone would rule them out.
  const std::string valid = Network("valid.pb", 600000, 100);
  // Newer, but: text format, an integer 3 without magic, a magic with a
  // damaged body, a program too old for the file, not a gzip stream at all,
  // a layer whose range is not a number.
  pbvantal::Net nan_range = BuildRandomNet(SmallNetShape());
  nan_range.mutable_weights()->mutable_ip2_val_b()->set_min_val(std::nanf(""));
  File("nan.pb", PadTo(SerializeNet(nan_range), 600000), 6);
  File("text.txt", "2\n" + std::string(600000, '1'), 1);
  File("three.txt", "  3\n" + std::string(600000, '0'), 2);
  // The cut falls inside the padding field, whose stated length then runs past the end of the
  // file.
  File("cut.pb", PadTo(SmallNetBytes(), 600000).substr(0, 550000), 3);
  Network("future.pb", 600000, 4, WithVersion(99, 0, 0));
  File("garbage.gz", Hex("1f 8b") + std::string(600000, 'g'), 5);
  EXPECT_EQ(Find(), valid);
}

TEST_F(FindNewestWeightsFileTest, SubdirectoriesAndUnreadableEntriesArePassedOver) {
  const std::string valid = Network("valid.pb", 600000, 100);
  fs::create_directories(dir_ / "networks/big-directory");
  // The link's target doesn't exist, so asking for its size or time fails.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.pb");
  EXPECT_EQ(Find(), valid);

  // The same directory still holds a valid file, but this reading stops at the link and names it.
  EXPECT_EQ(ErrorOf([&] { Find(nullptr, kLibraryReading); }),
            "Cannot stat file: " + (dir_ / "dangling.pb"));
}

TEST_F(FindNewestWeightsFileTest, HandsOutTheLoadedMessage) {
  NetworkShape shape = SmallNetShape();
  shape.seed = 77;
  const std::string path = Network("net.pb", 600000, 1, shape);
  pbvantal::Net loaded;
  EXPECT_EQ(Find(&loaded), path);
  EXPECT_EQ(loaded, LoadWeightsFile(path));
  // The file has a padding field beside its weights that a freshly built network lacks, so only
  // the weights are compared here.
  EXPECT_EQ(loaded.weights(), BuildRandomNet(shape).weights());
}

TEST_F(FindNewestWeightsFileTest, NothingFoundIsLoggedOnly) {
  const std::string log = dir_ / "log.txt";
  // The sink is shared by the whole process, so this setting would outlast the test. It is
  // replaced before the log is read. The log lies in the searched directory itself but is far too
  // small to be a candidate.
  LogSink::Instance().SetLogFile(log);
  // Large enough to be examined, then dropped for its format. The last check makes sure this isn't
  // announced in the log.
  File("text.txt", "2\n" + std::string(600000, '1'), 1);
  EXPECT_EQ(Find(), "");
  // A directory that doesn't exist counts as one without weights, not as an error.
  EXPECT_EQ(FindNewestWeightsFile((dir_ / "missing")), "");
  LogSink::Instance().SetLogFile("");
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, ::testing::HasSubstr("] Network weights file not found."));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Found txt network file")));
}

// Runs on the real build directory, so the demonstration network has to be built first. A newer
// loadable file placed directly in that directory would be found instead and fail the check on the
// path.
TEST(DemonstrationNetwork, IsFoundNextToTheProgramsAndLoads) {
  const std::string build = ZQ4_BUILD_DIR;
  pbvantal::Net net;
  const std::string path = FindNewestWeightsFile(build, &net);
  // Has to stop the test on failure, because file_size throws for an empty path.
  ASSERT_THAT(path, ::testing::StartsWith(build + "/networks/"));
  EXPECT_GE(fs::file_size(path), 500000u);
  EXPECT_EQ(net.weights().residual_size(), 6);
  // Each bias takes 2 bytes, so this means 64 filters.
  EXPECT_EQ(net.weights().input().biases().params().size(), 64u * 2);
  EXPECT_TRUE(net.weights().residual(5).has_se());
  const auto& format = net.format().network_format();
  EXPECT_EQ(format.policy(), pbvantal::NetworkFormat::POLICY_CONVOLUTION);
  EXPECT_EQ(format.value(), pbvantal::NetworkFormat::VALUE_WDL);
  EXPECT_EQ(format.mlh_format(), pbvantal::NetworkFormat::MOVES_LEFT_V1);
}

}  // namespace
}  // namespace vantal
