// opencltuningline: appends a tuning line for the OpenCL backend to a
// tuning file, so a test or a benchmark can start the backend without a
// tuning run (minutes on a CPU device). The line is made at run time for the
// device the backend would choose (its name holds the processor model and
// clock, so lines do not travel between machines), with small tiles that
// every OpenCL device runs.
//
//   opencltuningline --filters=N [--batch-size=16] [--gpu=-1] [--output=FILE]

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "fixtures/opencl_tiles.h"
#include "neural/opencl/opencl.h"
#include "neural/opencl/opencltuner.h"
#include "utils/exception.h"

namespace {

constexpr const char* kUsage =
    "Usage: opencltuningline --filters=N [flags]\n"
    "  --filters=N      residual filters of the network (required)\n"
    "  --batch-size=N   the backend's tune_batch_size (default 16)\n"
    "  --gpu=N          the backend's gpu option (default -1: the best score)\n"
    "  --output=FILE    tuning file to append to (default mirrenz_opencl_tuning)\n";

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "opencltuningline: " << message << "\n" << kUsage;
  std::exit(2);
}

int ParseInt(const std::string& flag, const std::string& text, int lo) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < lo || value > 1 << 20) {
    Fail("bad value for --" + flag + ": " + text);
  }
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  int filters = 0, batch_size = 16, gpu = -1;
  std::string output = "mirrenz_opencl_tuning";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) != 0 || eq == std::string::npos) Fail("unknown argument: " + arg);
    const std::string flag = arg.substr(2, eq - 2), value = arg.substr(eq + 1);
    if (flag == "filters") {
      filters = ParseInt(flag, value, 1);
    } else if (flag == "batch-size") {
      batch_size = ParseInt(flag, value, 1);
    } else if (flag == "gpu") {
      gpu = ParseInt(flag, value, -1);
    } else if (flag == "output") {
      output = value;
    } else {
      Fail("unknown flag: --" + flag);
    }
  }
  if (filters == 0) Fail("--filters is required");
  try {
    const cl::Device device = vantal::opencl::SelectOpenCLDevice(gpu);
    std::ofstream file(output, std::ios::app);
    file << vantal::opencl::TuningLine(
                filters, 16 * batch_size, filters,
                vantal::opencl::TunerConfigDefines(vantal::PortableSgemmTiles()),
                vantal::opencl::DeviceTuningName(device))
         << "\n";
    if (!file) Fail("cannot write " + output);
  } catch (const cl::Error& e) {
    std::cerr << "opencltuningline: " << vantal::opencl::ClErrorText(e) << "\n";
    return 1;
  } catch (const vantal::Exception& e) {
    std::cerr << "opencltuningline: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
