/*
 * Builds the list of material names that the table set turns into file names to look for. Nested
 * loops pick piece letters by index, a helper joins each side's letters behind a K, and the two
 * sides are joined with a v. The list is made on the first call and the same list is returned
 * afterwards.
 */
#include "syzygy/scan.h"

namespace vantal {
namespace {

// Strongest first: rising loop indices write QR, not RQ, and the name has to match the file's.
constexpr char kLetters[] = "QRBNP";

std::string Side(std::initializer_list<int> letters) {
  std::string s = "K";
  for (int l : letters) s += kLetters[l];
  return s;
}

std::vector<std::string> MakeNames() {
  std::vector<std::string> names;
  auto add = [&](std::initializer_list<int> white, std::initializer_list<int> black) {
    names.push_back(Side(white) + "v" + Side(black));
  };
  for (int a = 0; a < 5; ++a) add({a}, {});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b) add({a}, {b});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b) add({a, b}, {});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = 0; c < 5; ++c) add({a, b}, {c});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c) add({a, b, c}, {});
  // The pair {c, d} starts at {a, b}, so two sides are paired once: with a = 0 and b = 1, c = 0
  // starts d at 1, which skips KQRvKQQ, already added as KQQvKQR.
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = a; c < 5; ++c)
        for (int d = (c == a ? b : c); d < 5; ++d) add({a, b}, {c, d});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c)
        for (int d = 0; d < 5; ++d) add({a, b, c}, {d});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c)
        for (int d = c; d < 5; ++d) add({a, b, c, d}, {});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c)
        for (int d = c; d < 5; ++d)
          for (int e = d; e < 5; ++e) add({a, b, c, d, e}, {});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c)
        for (int d = c; d < 5; ++d)
          for (int e = 0; e < 5; ++e) add({a, b, c, d}, {e});
  for (int a = 0; a < 5; ++a)
    for (int b = a; b < 5; ++b)
      for (int c = b; c < 5; ++c)
        for (int d = 0; d < 5; ++d)
          for (int e = d; e < 5; ++e) add({a, b, c}, {d, e});
  return names;
}

}  // namespace

const std::vector<std::string>& SyzygyScanNames() {
  static const std::vector<std::string> names = MakeNames();
  return names;
}

}  // namespace vantal
