// Creating backends: CreateBackend's lookup, nesting limit and format check,
// LoadFromOptions with its weights resolution and option checks, the network
// options and NetworkKey. Uses registries of its own with test backends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fake_network.h"
#include "fixtures/network_writer.h"
#include "neural/factory.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"
#include "weights_test_util.h"

namespace vantal {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;

// What the last test backend saw when it was created.
struct Seen {
  int calls = 0;
  bool had_weights = false;
  // Also 0 when there were no weights; had_weights tells the two apart.
  int weights_input_format = 0;
  int known = 0;
};

// A backend that reads the option "known" and reports the weights' format
// (or the option "format", 1 by default, without weights).
BackendCreator StubCreator(Seen* seen) {
  // The creator keeps the bare pointer, so the Seen object has to live as long as the factory may
  // call it. The tests declare it before the factory.
  return
      [seen](const std::shared_ptr<const NetworkDescription>& network, const OptionsDict& options) {
        // The record is filled in before the network is built, so a test can see that the creator
        // ran even when the request fails afterwards.
        ++seen->calls;
        seen->had_weights = network != nullptr;
        seen->weights_input_format = network ? network->format().input : 0;
        seen->known = options.GetIntOr("known", 0);
        const int format = network ? seen->weights_input_format : options.GetIntOr("format", 1);
        return std::make_unique<testing::FakeNetwork>(
            testing::FakeNetworkSettings{.input_format = format});
      };
}

TEST(CreateBackend, NamesAreCaseSensitiveAndLoggedBeforeTheLookup) {
  Seen seen;
  BackendFactory factory;
  factory.Register("random", StubCreator(&seen), 0);
  const OptionsDict options;
  ::testing::internal::CaptureStderr();
  // The log line is written although the lookup fails, so the capture has to be running before
  // this call.
  const std::string error = ErrorOf([&] { factory.CreateBackend("Random", nullptr, options); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "Unknown backend: Random");
  EXPECT_THAT(err, HasSubstr("Creating backend [Random]..."));
  EXPECT_EQ(seen.calls, 0);

  EXPECT_NE(factory.CreateBackend("random", nullptr, options), nullptr);
  EXPECT_EQ(seen.calls, 1);
}

TEST(CreateBackend, TakesTheFirstEntryOfADuplicatedName) {
  Seen low, high;
  BackendFactory factory;
  // The third argument ranks the entries. The twin with 2 comes before the one with 1, though it
  // was registered later.
  factory.Register("twin", StubCreator(&low), 1);
  factory.Register("twin", StubCreator(&high), 2);
  factory.CreateBackend("twin", nullptr, OptionsDict());
  EXPECT_EQ(high.calls, 1);
  EXPECT_EQ(low.calls, 0);
}

// A wrapper whose options name itself would recurse without end.
TEST(CreateBackend, SelfNamingWrapperStopsAtTheNestingLimit) {
  BackendFactory factory;
  int depth = 0;
  factory.Register(
      "wrapper",
      [&](const std::shared_ptr<const NetworkDescription>& network,
          const OptionsDict& options) -> std::unique_ptr<Network> {
        // Counts entries into this creator, which calls back into the factory that is running it
        // and so adds a nesting level each time.
        ++depth;
        // Without a "backend" option the wrapper asks for the leaf, and the chain ends after one
        // wrapper. With backend=wrapper the same options are passed down at each level, so the
        // name never changes.
        const std::string inner = options.GetStringOr("backend", "leaf");
        return factory.CreateBackend(inner, network, options);
      },
      -1);
  Seen seen;
  factory.Register("leaf", StubCreator(&seen), 0);

  OptionsDict options;
  EXPECT_NE(factory.CreateBackend("wrapper", nullptr, options), nullptr);
  EXPECT_EQ(seen.calls, 1);

  options.ParseConfigText("backend=wrapper");
  // The successful creation above had already raised the count to 1.
  depth = 0;
  ::testing::internal::CaptureStderr();
  const std::string error = ErrorOf([&] { factory.CreateBackend("wrapper", nullptr, options); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(error, HasSubstr("Backend [wrapper] nested more than 16 levels deep"));
  // The creator is entered exactly as often as the limit allows; the next request is refused
  // before its creator runs.
  EXPECT_EQ(depth, BackendFactory::kMaxNestingDepth);

  // The depth count unwound with the exception: a sound request works again.
  EXPECT_NE(factory.CreateBackend("leaf", nullptr, OptionsDict()), nullptr);
}

TEST(CreateBackend, RefusesInputFormatsTheEncoderDoesNotKnow) {
  struct Case {
    const char* text;
    std::span<const int> formats;
    const char* error;  // nullptr: accepted
  };
  // The case holds a span over this array, which does not own the numbers, so the array has to
  // outlive the cases.
  static constexpr int kBlasFormats[] = {1};
  const Case cases[] = {
      {"format=1", kAllInputFormats, nullptr},
      {"format=132", kAllInputFormats, nullptr},
      {"format=5", kAllInputFormats, "Unsupported input plane encoding 5"},
      {"format=0", kAllInputFormats, "Unsupported input plane encoding 0"},
      {"format=2", kBlasFormats, "Unsupported input plane encoding 2"},
  };
  for (const auto& c : cases) {
    Seen seen;
    BackendFactory factory;
    // The profile sets the accepted list: with kBlasFormats only 1 passes, and 2 is refused.
    factory.SetProfile({.input_formats = c.formats});
    factory.Register("stub", StubCreator(&seen), 0);
    OptionsDict options;
    options.ParseConfigText(c.text);
    // The stub takes the number from its own options and puts it into the network it returns, so
    // the check has to look at the created network and not at the weights, of which there are
    // none.
    const std::string error = ErrorOf([&] { factory.CreateBackend("stub", nullptr, options); });
    // ErrorOf yields the text "<no exception>" when nothing was thrown, which is how an accepted
    // format shows.
    EXPECT_EQ(error, c.error ? c.error : "<no exception>") << c.text;
  }
}

// LoadFromOptions through a parser that declared the network options.
class LoadFromOptionsTest : public ::testing::Test {
 protected:
  LoadFromOptionsTest() {
    // Registration comes before DeclareOptions, because the default and the choices of the Backend
    // option are taken from the registered names.
    factory_.Register("stub", StubCreator(&seen_), 5);
    factory_.DeclareOptions(&parser_);
    // Discovery looks next to the program: make that an empty scratch directory.
    const std::string program = dir_ / "zq4-test";
    const char* argv[] = {program.c_str()};
    ProgramArguments::CaptureWithProgramPath(program, 1, argv);
  }
  ~LoadFromOptionsTest() override {
    // The captured arguments are set through a static call and would outlast this fixture.
    // Resetting them keeps later tests from looking next to this test's program path.
    const char* argv[] = {"zq4"};
    ProgramArguments::CaptureWithProgramPath("", 1, argv);
  }

  void Set(const std::string& uci_name, const std::string& value) {
    parser_.ApplyUciSetOption(uci_name, value, "");
  }
  std::unique_ptr<Network> Load() { return factory_.LoadFromOptions(parser_.ContextDict()); }
  std::string LoadError() {
    return ErrorOf([&] { Load(); });
  }
  std::string WriteNetwork(const std::string& name, int input_format) {
    NetworkShape shape;
    // A tiny network keeps writing and loading quick; tests that use it name the file explicitly,
    // so the size limit of discovery does not matter.
    shape.blocks = 1;
    shape.filters = 8;
    shape.input_format = input_format;
    const std::string path = dir_ / name;
    WriteWeightsFile(path, SerializeNet(BuildRandomNet(shape)), true);
    return path;
  }

  ScratchDir dir_;
  // Declared before the factory, whose registered creator points to it.
  Seen seen_;
  BackendFactory factory_;
  OptionsParser parser_;
};

TEST_F(LoadFromOptionsTest, AutodiscoverWithoutAFileCreatesTheBackendWithoutWeights) {
  ::testing::internal::CaptureStderr();
  // WeightsFile was not set, so its default <autodiscover> applies, and the scratch directory
  // holds no network.
  ASSERT_NE(Load(), nullptr);
  // A backend that needs weights refuses later: the user is told why it got
  // none.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("No network file found: looked in " + dir_.path() + " and " +
                        (dir_ / "networks") + ".\n"));
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_FALSE(seen_.had_weights);
}

TEST_F(LoadFromOptionsTest, EmptyWeightsTextIsLoggedAndMeansNoWeights) {
  Set("WeightsFile", "");
  ::testing::internal::CaptureStderr();
  ASSERT_NE(Load(), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Loading weights file from: \n"));
  EXPECT_FALSE(seen_.had_weights);
}

TEST_F(LoadFromOptionsTest, ExplicitPathLoadsTheFileAndHandsItToTheCreator) {
  Set("WeightsFile", WriteNetwork("net.pb.gz", 3));
  auto network = Load();
  EXPECT_TRUE(seen_.had_weights);
  EXPECT_EQ(seen_.weights_input_format, 3);
  // The format 3 has gone from the file to the description, to the creator and into the network's
  // capabilities.
  EXPECT_EQ(network->Capabilities().input_format, 3);
}

TEST_F(LoadFromOptionsTest, AutodiscoverFindsTheNetworkNextToTheProgram) {
  // Discovery takes only files of at least 500000 bytes.
  NetworkShape shape;
  shape.blocks = 4;
  shape.filters = 64;
  const std::string path = dir_ / "big.pb";
  // Written uncompressed, so that the size on disk is not reduced below what discovery accepts.
  WriteWeightsFile(path, SerializeNet(BuildRandomNet(shape)), false);
  // Checks the precondition first: with a smaller file the test would fail for its size and not
  // for the discovery.
  ASSERT_GE(std::filesystem::file_size(path), 500000u);
  Load();
  EXPECT_TRUE(seen_.had_weights);
}

TEST_F(LoadFromOptionsTest, MissingFileIsLoggedThenReportedBeforeAnyBackend) {
  const std::string path = dir_ / "absent.pb.gz";
  Set("WeightsFile", path);
  ::testing::internal::CaptureStderr();
  const std::string error = LoadError();
  // The path is logged before the file is opened, so the log names it even when reading fails.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Loading weights file from: " + path));
  EXPECT_EQ(error, "Cannot read weights from " + path);
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(LoadFromOptionsTest, UnsupportedFormatInTheFileIsRefusedAtCreation) {
  // The file itself loads; the stub's network then reports 7, and the creation check refuses it.
  Set("WeightsFile", WriteNetwork("odd.pb.gz", 7));
  EXPECT_EQ(LoadError(), "Unsupported input plane encoding 7");
}

TEST_F(LoadFromOptionsTest, BackendOptions) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: loads
    int created;        // creator calls
    int known;          // what the backend read
  };
  // Two kinds of failure, told apart by the creator calls. Text that does not parse fails before a
  // backend is made, so the count is 0; for "known=" the offset 6 is the end of the text, where a
  // value was expected. A key the backend did not read is reported only after the creator has run,
  // so the count is 1 and "known" may already hold 3. The unnamed group in parentheses is reported
  // under the name [0].
  const Case cases[] = {
      {"known=3", nullptr, 1, 3},
      {"", nullptr, 1, 0},
      {"foo=1", "Unknown integer option: stub.foo", 1, 0},
      {"known=3,(x=1)", "Unknown integer option: stub.[0].x", 1, 3},
      {"flag=true", "Unknown boolean option: stub.flag", 1, 0},
      {"known=", "Unable to parse config at offset 6: known= (Expected value)", 0, 0},
  };
  for (const auto& c : cases) {
    // The creator adds to the same record in each round, so it has to start from zero for the
    // counts to hold.
    seen_ = Seen{};
    Set("BackendOptions", c.text);
    const std::string error = LoadError();
    EXPECT_EQ(error, c.error ? c.error : "<no exception>") << c.text;
    EXPECT_EQ(seen_.calls, c.created) << c.text;
    EXPECT_EQ(seen_.known, c.known) << c.text;
  }
}

TEST_F(LoadFromOptionsTest, BackendOptionsFallBackToTheEnginesOptions) {
  // A key the backend options do not hold is looked up in their parent.
  parser_.ContextDictForWrite("").StoreInt("known", 9);
  Load();
  // The backend options do not mention "known", so the 9 can only have come from the parent.
  EXPECT_EQ(seen_.known, 9);
}

TEST_F(LoadFromOptionsTest, ProgramsWithoutOptionalWeightsAlwaysReadAFile) {
  // Takes effect at the next load, although the backend is registered and the options are declared
  // already.
  factory_.SetProfile({.weights_optional = false});
  Set("WeightsFile", "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(LoadError(), "Cannot read weights from ");
  Set("WeightsFile", "<built in>");
  // With this profile the text is taken as an ordinary file name; the program's own file is not
  // tried.
  EXPECT_EQ(LoadError(), "Cannot read weights from <built in>");
  // Nothing to discover: the message says where the engine looked.
  Set("WeightsFile", "<autodiscover>");
  // The same failed search only logs a message when weights are optional. Here it ends the load,
  // and the text adds what the user can set.
  EXPECT_EQ(LoadError(), "No network file found: looked in " + dir_.path() + " and " +
                             (dir_ / "networks") +
                             ". Set WeightsFile to the path of a network file.");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(LoadFromOptionsTest, BuiltInWeightsComeFromTheProgramFile) {
  Set("WeightsFile", "<built in>");
  // The scratch "program" does not exist.
  EXPECT_EQ(LoadError(), "Cannot read weights from " + (dir_ / "zq4-test"));
}

TEST(NetworkOptions, DeclaredInOrderWithTheFirstBackendAsDefault) {
  BackendFactory factory;
  // Null creators are enough here, since only names and ranks are used and no backend is created.
  factory.Register("low", nullptr, -5);
  factory.Register("high", nullptr, 10);
  OptionsParser parser;
  factory.DeclareOptions(&parser);
  EXPECT_THAT(parser.UciOptionLines(),
              ::testing::ElementsAre("option name WeightsFile type string default <autodiscover>",
                                     "option name Backend type combo default high var high var low",
                                     "option name BackendOptions type string default "));
}

TEST(NetworkOptions, EmptyRegistryDefaultsToNone) {
  BackendFactory factory;
  OptionsParser parser;
  factory.DeclareOptions(&parser);
  EXPECT_EQ(parser.UciOptionLines()[1], "option name Backend type combo default <none>");
  EXPECT_EQ(ErrorOf([&] { factory.LoadFromOptions(parser.ContextDict()); }),
            "Unknown backend: <none>");
}

TEST(NetworkKey, ComparesTheThreeTextsInOrder) {
  BackendFactory factory;
  factory.Register("random", nullptr, 0);
  OptionsParser parser;
  factory.DeclareOptions(&parser);
  const NetworkKey defaults = NetworkKey::FromOptions(parser.ContextDict());
  EXPECT_EQ(defaults, (NetworkKey{"<autodiscover>", "random", ""}));

  parser.ApplyUciSetOption("BackendOptions", "seed=1", "");
  // A key is a snapshot: the one taken earlier keeps its texts when an option changes, so the two
  // can be compared.
  const NetworkKey seeded = NetworkKey::FromOptions(parser.ContextDict());
  EXPECT_NE(seeded, defaults);
  EXPECT_LT(defaults, seeded);
  // The first text decides, although both later ones are larger on the left. In the next line the
  // first texts are equal and the second decides.
  EXPECT_LT((NetworkKey{"a", "z", "z"}), (NetworkKey{"b", "a", "a"}));
  EXPECT_LT((NetworkKey{"a", "a", "z"}), (NetworkKey{"a", "b", "a"}));
}

TEST(NetworkKey, UnsetOptionThrowsLikeReadText) {
  const OptionsDict empty;
  // An option that was never declared is an error and does not turn into a key with blank texts.
  EXPECT_THAT(ErrorOf([&] { NetworkKey::FromOptions(empty); }),
              HasSubstr("was not set in options."));
}

}  // namespace
}  // namespace vantal
