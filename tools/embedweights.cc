// embedweights: appends a weights file to a copy of a program, behind the
// trailer that the loader looks for (payload length, "Zq4!"), so that the
// program finds its network with the weights option "<built in>".
//
//   embedweights PROGRAM WEIGHTS OUTPUT

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "neural/loader.h"

namespace {

bool ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "Usage: embedweights PROGRAM WEIGHTS OUTPUT\n";
    return 2;
  }
  const std::string program_path = argv[1];
  const std::string weights_path = argv[2];
  const std::string output_path = argv[3];
  std::string program;
  std::string weights;
  if (!ReadWhole(program_path, &program)) {
    std::cerr << "embedweights: cannot read " << program_path << "\n";
    return 1;
  }
  if (!ReadWhole(weights_path, &weights) || weights.size() > 0xffffffffu) {
    std::cerr << "embedweights: cannot read " << weights_path << " (or it exceeds 4 GiB)\n";
    return 1;
  }
  const std::string trailer = vantal::EmbeddedWeightsTrailer(static_cast<uint32_t>(weights.size()));

  const std::string temporary = output_path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << program << weights << trailer;
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      std::cerr << "embedweights: cannot write " << output_path << "\n";
      return 1;
    }
  }
  struct stat status;
  const mode_t mode = ::stat(program_path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0755;
  if (::chmod(temporary.c_str(), mode) != 0 ||
      std::rename(temporary.c_str(), output_path.c_str()) != 0) {
    std::remove(temporary.c_str());
    std::cerr << "embedweights: cannot write " << output_path << "\n";
    return 1;
  }
  return 0;
}
