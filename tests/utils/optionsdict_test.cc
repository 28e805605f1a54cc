#include "utils/optionsdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "utils/exception.h"

namespace vantal {
namespace {

const OptionSpec kThreads{"threads", "Threads", "Number of worker threads.", 't'};
const OptionSpec kOtherThreads{"threads", "Threads", "Number of worker threads.", 't'};

TEST(OptionsDict, RecordKeysAreIdentitiesAndNeverEqualNames) {
  OptionsDict dict;
  dict.StoreInt(kThreads, 4);
  dict.StoreInt("threads", 8);
  EXPECT_EQ(dict.ReadInt(kThreads), 4);
  EXPECT_EQ(dict.ReadInt("threads"), 8);
  // A record with equal texts is another option.
  EXPECT_EQ(ErrorOf([&] { dict.ReadInt(kOtherThreads); }), "Key [threads] was not set in options.");
}

TEST(OptionsDict, KindsAreSeparateMaps) {
  OptionsDict dict;
  dict.StoreInt("k", 3);
  dict.StoreText("s", "text");
  EXPECT_EQ(ErrorOf([&] { dict.ReadFloat("k"); }), "Key [k] was not set in options.");
  EXPECT_EQ(dict.GetIntOr("s", 17), 17);
  // Neither lookup found, so neither marked, an entry.
  EXPECT_EQ(ErrorOf([&] { dict.RejectUnreadOptions(); }), "Unknown integer option: k");
  EXPECT_EQ(dict.ReadInt("k"), 3);
  EXPECT_EQ(ErrorOf([&] { dict.RejectUnreadOptions(); }), "Unknown string option: s");
  EXPECT_EQ(dict.GetFloatOr("k", 0.5f), 0.5f);
  EXPECT_EQ(dict.GetBoolOr("nothing", true), true);
  EXPECT_EQ(dict.GetStringOr("nothing", "dflt"), "dflt");
  EXPECT_FALSE(dict.FindLocalInt("nothing").has_value());
}

TEST(OptionsDict, ReadsFallBackToAncestorsAndMarkTheEntryFound) {
  OptionsDict root;
  root.StoreText("backend", "cudnn");
  root.StoreInt("gpu", 9);
  OptionsDict& child = root.CreateSubdict("a");
  child.StoreInt("gpu", 1);
  EXPECT_EQ(child.ReadText("backend"), "cudnn");  // From the parent, marking it read.
  EXPECT_EQ(child.ReadInt("gpu"), 1);             // Shadows the parent's entry.
  EXPECT_FALSE(child.FindLocalText("backend").has_value());
  EXPECT_EQ(ErrorOf([&] { root.RejectUnreadOptions(); }), "Unknown integer option: gpu");
  EXPECT_EQ(root.ReadInt("gpu"), 9);
  EXPECT_NO_THROW(root.RejectUnreadOptions());
}

TEST(OptionsDict, WritableMarksReadAndStoreClears) {
  OptionsDict dict;
  int& value = dict.WritableInt(kThreads);
  EXPECT_EQ(value, 0);
  value = 2;
  EXPECT_NO_THROW(dict.RejectUnreadOptions());  // Defaults count as read.
  dict.StoreInt(kThreads, 5);
  EXPECT_EQ(value, 5);  // The same entry.
  EXPECT_EQ(ErrorOf([&] { dict.RejectUnreadOptions("p"); }), "Unknown integer option: p.threads");
  EXPECT_EQ(dict.WritableInt(kThreads), 5);  // Keeps the value, sets the flag.
  EXPECT_NO_THROW(dict.RejectUnreadOptions());
  EXPECT_EQ(dict.WritableText("t"), "");
  EXPECT_EQ(dict.WritableBool("b"), false);
  EXPECT_EQ(dict.WritableFloat("f"), 0.0f);
}

TEST(OptionsDict, ChildrenAreUniqueAndInByteOrder) {
  OptionsDict dict;
  for (int i = 0; i < 12; ++i) dict.CreateSubdict(std::string("[").append(std::to_string(i)) + "]");
  const std::vector<std::string> expected = {"[0]", "[10]", "[11]", "[1]", "[2]", "[3]",
                                             "[4]", "[5]",  "[6]",  "[7]", "[8]", "[9]"};
  EXPECT_EQ(dict.SubdictNames(), expected);
  EXPECT_EQ(ErrorOf([&] { dict.CreateSubdict("[3]"); }), "Subdictionary already exists: [3]");
  EXPECT_EQ(ErrorOf([&] { dict.FindSubdict("x"); }), "Subdictionary not found: x");
  const OptionsDict& const_dict = dict;
  EXPECT_EQ(ErrorOf([&] { const_dict.FindSubdict("x"); }), "Subdictionary not found: x");
  EXPECT_TRUE(dict.HasSubdict("[11]"));
}

TEST(OptionsDict, RejectUnreadReportsInKindOrderOwnEntriesFirst) {
  struct Case {
    const char* what;
    std::function<void(OptionsDict&)> fill;
    std::string prefix;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", [](OptionsDict&) {}, "", "<no exception>"},
      {"boolean before integer",
       [](OptionsDict& d) {
         d.StoreInt("i", 1);
         d.StoreBool("b", true);
       },
       "", "Unknown boolean option: b"},
      {"float before text",
       [](OptionsDict& d) {
         d.StoreText("s", "x");
         d.StoreFloat("f", 1.0f);
       },
       "", "Unknown floating point option: f"},
      {"own entry before child",
       [](OptionsDict& d) {
         d.StoreText("y", "v");
         d.CreateSubdict("a").StoreInt("x", 1);
       },
       "", "Unknown string option: y"},
      {"child path", [](OptionsDict& d) { d.CreateSubdict("a").StoreInt("x", 1); }, "",
       "Unknown integer option: a.x"},
      {"child path under prefix", [](OptionsDict& d) { d.CreateSubdict("a").StoreInt("x", 1); },
       "p", "Unknown integer option: p.a.x"},
      {"smallest key of a kind",
       [](OptionsDict& d) {
         d.StoreInt("zeta", 1);
         d.StoreInt("alpha", 2);
         d.StoreInt("mu", 3);
       },
       "", "Unknown integer option: alpha"},
  };
  for (const Case& c : cases) {
    OptionsDict dict;
    c.fill(dict);
    EXPECT_EQ(ErrorOf([&] { dict.RejectUnreadOptions(c.prefix); }), c.message) << c.what;
  }
}

TEST(OptionsDict, ParentOfAChildIsNotExamined) {
  OptionsDict root;
  root.StoreInt("unread", 1);
  OptionsDict& child = root.CreateSubdict("c");
  EXPECT_NO_THROW(child.RejectUnreadOptions());
}

TEST(OptionsDict, CopyReadsThroughToItsSource) {
  OptionsDict source;
  source.StoreInt("k", 3);
  source.CreateSubdict("child").StoreText("s", "x");
  const OptionsDict copy(source);
  EXPECT_EQ(copy.ReadInt("k"), 3);
  EXPECT_EQ(ErrorOf([&] { source.RejectUnreadOptions(); }), "Unknown string option: child.s");
  EXPECT_EQ(copy.FindSubdict("child").ReadText("s"), "x");  // Marks the source's child.
  EXPECT_NO_THROW(source.RejectUnreadOptions());

  OptionsDict writable(source);
  source.StoreInt("k", 4);  // Unread again.
  writable.StoreInt("k", 5);
  EXPECT_EQ(writable.ReadInt("k"), 4);  // The copy's own maps are not searched.
  EXPECT_NO_THROW(source.RejectUnreadOptions());
  EXPECT_EQ(ErrorOf([&] { writable.RejectUnreadOptions(); }), "Unknown integer option: k");
}

TEST(OptionsDict, CopyOfAChildKeepsItsParentChain) {
  OptionsDict root;
  root.StoreText("backend", "cudnn");
  OptionsDict& child = root.CreateSubdict("[0]");
  child.StoreInt("gpu", 1);
  const OptionsDict copy = child;
  EXPECT_EQ(copy.ReadInt("gpu"), 1);
  EXPECT_EQ(copy.ReadText("backend"), "cudnn");
  EXPECT_NO_THROW(root.RejectUnreadOptions());

  OptionsDict assigned;
  assigned = child;
  EXPECT_EQ(assigned.ReadText("backend"), "cudnn");
}

// A detached copy keeps the values of its moment: later changes of the
// source do not reach it, its reads mark nothing there, ancestors are still
// read and children come along. A read-through copy as the source gives the
// same.
TEST(OptionsDict, DetachedCopyKeepsTheValuesOfItsMoment) {
  OptionsDict defaults;
  defaults.StoreInt("threads", 2);
  OptionsDict values(&defaults);
  values.StoreText("backend", "random");
  values.CreateSubdict("child").StoreBool("b", true);
  const OptionsDict through(values);

  for (const OptionsDict* source : {static_cast<const OptionsDict*>(&values), &through}) {
    OptionsDict copy = source->DetachedCopy();
    EXPECT_EQ(copy.ReadText("backend"), "random");
    EXPECT_EQ(copy.ReadInt("threads"), 2);
    EXPECT_TRUE(copy.FindSubdict("child").ReadBool("b"));
    EXPECT_EQ(copy.FindSubdict("child").ReadText("backend"), "random");
    EXPECT_NO_THROW(copy.RejectUnreadOptions());
    EXPECT_EQ(ErrorOf([&] { values.RejectUnreadOptions(); }), "Unknown string option: backend");

    values.StoreText("backend", "eigen");
    values.FindSubdict("child").StoreBool("b", false);
    EXPECT_EQ(copy.ReadText("backend"), "random");
    EXPECT_TRUE(copy.FindSubdict("child").ReadBool("b"));
    values.StoreText("backend", "random");
    values.FindSubdict("child").StoreBool("b", true);
  }
}

// Moving keeps a dictionary reading its own maps, and its children point to
// their new parent.
TEST(OptionsDict, MovedDictionaryStaysSelfContained) {
  const auto make = [] {
    OptionsDict dict;
    dict.StoreText("backend", "blas");
    dict.CreateSubdict("a").StoreInt("x", 1);
    return dict;
  };
  OptionsDict made = make();
  OptionsDict moved(std::move(made));
  OptionsDict target;
  target = std::move(moved);
  EXPECT_EQ(target.ReadText("backend"), "blas");
  EXPECT_EQ(target.FindSubdict("a").ReadText("backend"), "blas");
  EXPECT_EQ(target.FindSubdict("a").ReadInt("x"), 1);
  EXPECT_NO_THROW(target.RejectUnreadOptions());
}

TEST(OptionsDict, LeftAtDefaultLooksForBooleansBelowTheRoot) {
  OptionsDict root;
  root.StoreBool("mlh", true);  // A declared default: does not count.
  OptionsDict& backend = root.CreateSubdict("backend");
  OptionsDict& child = backend.CreateSubdict("[0]");
  child.StoreInt("fusing", 1);  // Another kind: does not count.
  EXPECT_TRUE(child.LeftAtDefault("mlh"));
  EXPECT_TRUE(child.LeftAtDefault("fusing"));
  backend.StoreBool("fusing", false);
  EXPECT_FALSE(child.LeftAtDefault("fusing"));
  EXPECT_TRUE(root.LeftAtDefault("mlh"));
  // A read-through copy (what the wrapper backends give a sub-backend) asks
  // the chain of the dictionary it was copied from.
  child.StoreBool("nhwc", true);
  const OptionsDict copy(child);
  EXPECT_FALSE(copy.LeftAtDefault("nhwc"));
  EXPECT_FALSE(copy.LeftAtDefault("fusing"));
  EXPECT_TRUE(copy.LeftAtDefault("mlh"));
  // Nothing was marked read.
  EXPECT_EQ(ErrorOf([&] { backend.RejectUnreadOptions(); }), "Unknown boolean option: fusing");
  EXPECT_EQ(ErrorOf([&] { child.RejectUnreadOptions(); }), "Unknown boolean option: nhwc");
}

// The self-play contexts: player1.white is searched first, then the
// top-level white, then player1, then the root. The value found is marked
// read where it is held; copies search the same dictionaries.
TEST(OptionsDict, LookupsComeAfterOwnValuesAndBeforeTheParent) {
  OptionsDict root;
  OptionsDict& white = root.CreateSubdict("white");
  OptionsDict& player1 = root.CreateSubdict("player1");
  OptionsDict& p1_white = player1.CreateSubdict("white");
  p1_white.AddLookup(white);

  struct Case {
    const char* where;  // which dictionaries hold the key (values 1, 2, 3, 4)
    int expected;
  };
  const Case cases[] = {
      {"own,white,player1,root", 1},
      {"white,player1,root", 2},
      {"player1,root", 3},
      {"root", 4},
      {"own,root", 1},
      {"white,root", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string where = c.where;
    const std::string key = std::string("k-") + c.where;
    if (where.find("own") != std::string::npos) p1_white.StoreInt(key, 1);
    if (where.find("white") != std::string::npos) white.StoreInt(key, 2);
    if (where.find("player1") != std::string::npos) player1.StoreInt(key, 3);
    if (where.find("root") != std::string::npos) root.StoreInt(key, 4);
    EXPECT_EQ(p1_white.ReadInt(key), c.expected);
    const OptionsDict copy = p1_white;
    EXPECT_EQ(copy.ReadInt(key), c.expected);
  }
  // The top-level colour's parent (the root) is not consulted through the
  // lookup, and a lookup's value is only found from the context that added it.
  EXPECT_EQ(player1.ReadInt("k-white,root"), 4);
  white.StoreBool("flag", true);
  EXPECT_EQ(player1.GetBoolOr("flag", false), false);
  EXPECT_FALSE(p1_white.LeftAtDefault("flag"));
  EXPECT_TRUE(p1_white.ReadBool("flag"));
  // Only the entry that p1_white's own value shadows is still unread in white.
  EXPECT_EQ(ErrorOf([&] { white.RejectUnreadOptions(); }),
            "Unknown integer option: k-own,white,player1,root");
  // A detached copy has no lookups of its own.
  const OptionsDict detached = p1_white.DetachedCopy();
  EXPECT_FALSE(detached.GetBoolOr("flag", false));
}

// Backends may read their dictionary on several threads at once; the read
// flags are the only thing written (run under ThreadSanitizer).
TEST(OptionsDictConcurrent, ReadersOnSeveralThreads) {
  OptionsDict root;
  root.StoreText("backend", "blas");
  OptionsDict& child = root.CreateSubdict("[0]");
  for (int i = 0; i < 64; ++i) child.StoreInt(std::string("k").append(std::to_string(i)), i);
  const OptionsDict copy(child);
  std::vector<std::thread> threads;
  std::vector<long> sums(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const OptionsDict& dict = t % 2 ? copy : child;
      for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < 64; ++i)
          sums[t] += dict.ReadInt(std::string("k").append(std::to_string(i)));
        sums[t] += dict.GetStringOr("backend", "").size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (long sum : sums) EXPECT_EQ(sum, 200 * (64 * 63 / 2 + 4));
  EXPECT_NO_THROW(root.RejectUnreadOptions());
}

}  // namespace
}  // namespace vantal
