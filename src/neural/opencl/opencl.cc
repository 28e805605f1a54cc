/*
 * Picks an OpenCL device, builds the backend's program for it and records the limits and tile
 * sizes that later kernel calls need. Initialize drives the whole path: SelectOpenCLDevice
 * supplies the device, a context and the program source follow, and the tuner, which receives the
 * context object itself, returns a text of defines. That one text both compiles the program and
 * fills tiles_ through ProcessTunerString, so the sizes on the host agree with those in the
 * kernels. The steps cannot be reordered, since they read members that earlier steps set.
 */
#include "neural/opencl/opencl.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <sstream>

#include "neural/opencl/kernel_sources.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace vantal::opencl {
namespace {

std::string StatusName(cl_int status) {
  switch (status) {
    case CL_DEVICE_NOT_FOUND:
      return "CL_DEVICE_NOT_FOUND";
    case CL_DEVICE_NOT_AVAILABLE:
      return "CL_DEVICE_NOT_AVAILABLE";
    case CL_COMPILER_NOT_AVAILABLE:
      return "CL_COMPILER_NOT_AVAILABLE";
    case CL_MEM_OBJECT_ALLOCATION_FAILURE:
      return "CL_MEM_OBJECT_ALLOCATION_FAILURE";
    case CL_OUT_OF_RESOURCES:
      return "CL_OUT_OF_RESOURCES";
    case CL_OUT_OF_HOST_MEMORY:
      return "CL_OUT_OF_HOST_MEMORY";
    case CL_BUILD_PROGRAM_FAILURE:
      return "CL_BUILD_PROGRAM_FAILURE";
    case CL_INVALID_VALUE:
      return "CL_INVALID_VALUE";
    case CL_INVALID_DEVICE:
      return "CL_INVALID_DEVICE";
    case CL_INVALID_CONTEXT:
      return "CL_INVALID_CONTEXT";
    case CL_INVALID_COMMAND_QUEUE:
      return "CL_INVALID_COMMAND_QUEUE";
    case CL_INVALID_MEM_OBJECT:
      return "CL_INVALID_MEM_OBJECT";
    case CL_INVALID_BUILD_OPTIONS:
      return "CL_INVALID_BUILD_OPTIONS";
    case CL_INVALID_PROGRAM_EXECUTABLE:
      return "CL_INVALID_PROGRAM_EXECUTABLE";
    case CL_INVALID_KERNEL_NAME:
      return "CL_INVALID_KERNEL_NAME";
    case CL_INVALID_KERNEL:
      return "CL_INVALID_KERNEL";
    case CL_INVALID_ARG_INDEX:
      return "CL_INVALID_ARG_INDEX";
    case CL_INVALID_ARG_VALUE:
      return "CL_INVALID_ARG_VALUE";
    case CL_INVALID_ARG_SIZE:
      return "CL_INVALID_ARG_SIZE";
    case CL_INVALID_KERNEL_ARGS:
      return "CL_INVALID_KERNEL_ARGS";
    case CL_INVALID_WORK_DIMENSION:
      return "CL_INVALID_WORK_DIMENSION";
    case CL_INVALID_WORK_GROUP_SIZE:
      return "CL_INVALID_WORK_GROUP_SIZE";
    case CL_INVALID_WORK_ITEM_SIZE:
      return "CL_INVALID_WORK_ITEM_SIZE";
    case CL_INVALID_GLOBAL_OFFSET:
      return "CL_INVALID_GLOBAL_OFFSET";
    case CL_INVALID_BUFFER_SIZE:
      return "CL_INVALID_BUFFER_SIZE";
    case CL_INVALID_GLOBAL_WORK_SIZE:
      return "CL_INVALID_GLOBAL_WORK_SIZE";
    // The status of the installable client driver loader when it finds no platform; its constant
    // belongs to the extension header, not to the core one.
    case -1001:
      return "CL_PLATFORM_NOT_FOUND_KHR";
    default:
      return "unknown status";
  }
}

std::string Lowercase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string SkipLeadingBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\n\r\f\v");
  return first == std::string::npos ? "" : text.substr(first);
}

// The type is a bit field and is compared as a whole, so a value with more than one bit set reads
// "Unknown".
std::string DeviceTypeName(cl_device_type type) {
  if (type == CL_DEVICE_TYPE_CPU) return "CPU";
  if (type == CL_DEVICE_TYPE_GPU) return "GPU";
  if (type == CL_DEVICE_TYPE_ACCELERATOR) return "Accelerator";
  return "Unknown";
}

}  // namespace

std::string InfoText(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string ClErrorText(const cl::Error& error) {
  return "OpenCL error: " + std::string(error.what()) + " returned " + std::to_string(error.err()) +
         " (" + StatusName(error.err()) + ")";
}

float PlatformVersionNumber(const std::string& version_text) {
  std::istringstream words(version_text);
  std::string first;
  words >> first;
  float version = 0.0f;
  // A missing second word or one that does not start with a number gives 0, which adds nothing to
  // the device score.
  if (!(words >> version)) return 0.0f;
  return version;
}

// The vendor tests add up instead of excluding each other, so a text that matches two of them gets
// both amounts. An "intel" GPU on a platform of version 3.0 gets 500 + 100 + 30 = 630, while a CPU
// of an unlisted vendor on version 1.2 gets 12.
int DeviceScore(const std::string& vendor, cl_device_type type, float platform_version) {
  const std::string lower = Lowercase(vendor);
  int points = 0;
  if (lower.find("advanced micro devices") != std::string::npos) points += 1000;
  if (lower.find("amd") != std::string::npos) points += 1000;
  if (lower.find("nvidia") != std::string::npos) points += 1000;
  if (lower.find("intel") != std::string::npos) points += 500;
  if (type == CL_DEVICE_TYPE_GPU) points += 100;
  const float score = static_cast<float>(points) + 10.0f * platform_version;
  return static_cast<int>(std::trunc(score));
}

cl::Device SelectOpenCLDevice(int gpu) {
  std::vector<cl::Platform> platforms;
  try {
    cl::Platform::get(&platforms);
  } catch (const cl::Error& e) {
    CERR << "OpenCL: " << e.what();
    throw;
  }
  CERR << "Detected " << platforms.size() << " OpenCL platforms.";

  // Starting from 0 means that a device needs a score of at least 1, or the requested index, to be
  // chosen. An unlisted vendor without the GPU type and without a readable version scores 0 and is
  // passed over.
  int best_score = 0;
  bool found = false;
  int index = 0;
  std::string best_platform_name;
  float best_version = 0.0f;
  cl::Device chosen;
  for (const cl::Platform& platform : platforms) {
    const std::string version = InfoText(platform.getInfo<CL_PLATFORM_VERSION>());
    const std::string name = InfoText(platform.getInfo<CL_PLATFORM_NAME>());
    CERR << "Platform version: " << version;
    CERR << "Platform profile: " << InfoText(platform.getInfo<CL_PLATFORM_PROFILE>());
    CERR << "Platform name:    " << name;
    CERR << "Platform vendor:  " << InfoText(platform.getInfo<CL_PLATFORM_VENDOR>());
    const float version_number = PlatformVersionNumber(version);

    std::vector<cl::Device> devices;
    try {
      platform.getDevices(CL_DEVICE_TYPE_ALL, &devices);
    } catch (const cl::Error& e) {
      CERR << "Error getting device(s): " << e.what() << ": " << e.err() << "\n";
      // A platform whose device query fails, for instance because it has no device, is skipped and
      // takes up no index; the search goes on with the next platform.
      devices.clear();
    }
    for (const cl::Device& device : devices) {
      const std::string vendor = InfoText(device.getInfo<CL_DEVICE_VENDOR>());
      const cl_device_type type = device.getInfo<CL_DEVICE_TYPE>();
      CERR << "Device ID:      " << index;
      CERR << "Device name:    " << SkipLeadingBlanks(InfoText(device.getInfo<CL_DEVICE_NAME>()));
      CERR << "Device type:    " << DeviceTypeName(type);
      CERR << "Device vendor:  " << vendor;
      CERR << "Device driver:  " << InfoText(device.getInfo<CL_DRIVER_VERSION>());
      CERR << "Device speed:   " << device.getInfo<CL_DEVICE_MAX_CLOCK_FREQUENCY>() << " MHZ";
      CERR << "Device cores:   " << device.getInfo<CL_DEVICE_MAX_COMPUTE_UNITS>() << " CU";
      const int score = DeviceScore(vendor, type, version_number);
      CERR << "Device score:   " << score;
      // The strict comparison keeps the first of several equal scores. With the default gpu of -1
      // the index test never holds, because index starts at 0. A gpu beyond the last index matches
      // nothing either, and the best score decides.
      if (score > best_score || index == gpu) {
        best_platform_name = name;
        best_version = version_number;
        chosen = device;
        // The highest int value locks in a device requested by index: no later score can exceed
        // it, although the loop still reports the remaining devices.
        best_score = index == gpu ? INT32_MAX : score;
        found = true;
      }
      ++index;
    }
  }
  if (!found) throw Exception("No suitable OpenCL device found.");

  CERR << "Selected platform: " << best_platform_name;
  CERR << "Selected device: " << SkipLeadingBlanks(InfoText(chosen.getInfo<CL_DEVICE_NAME>()));
  std::ostringstream version;
  version << std::fixed << std::setprecision(1) << best_version;
  CERR << "with OpenCL " << version.str() << " capability.";
  return chosen;
}

void OpenCLContext::Initialize(int channels, const OpenCLParams& params) {
  CERR << "Initializing OpenCL.";
  device_ = SelectOpenCLDevice(params.gpu);

  try {
    context_ = cl::Context(device_);
  } catch (const cl::Error& e) {
    CERR << "Error creating OpenCL context: " << e.what() << ": " << e.err();
    throw Exception("Error creating OpenCL context.");
  }

  try {
    program_ = cl::Program(context_, OpenCLProgramSource());
  } catch (const cl::Error& e) {
    CERR << "Error getting kernels: " << e.what() << ": " << e.err();
    throw Exception("Error getting OpenCL kernels.");
  }
  build_options_ = std::string(kOpenCLBuildOptions);

  std::string defines;
  {
    // The tuner works on this half-initialised object, so device_ and context_ have to be set by
    // now, while tiles_ still holds zeros. The inner scope destroys the tuner before the main
    // program is built. With a tune_batch_size of 16 the product is tuned for n = 16 * 16 = 256.
    SgemmTuner tuner(*this, params);
    defines = tuner.LoadSgemmTuners(channels, 16 * params.tune_batch_size, channels);
  }

  try {
    // The two option texts are joined without a separator, so the blank between them has to come
    // from one of them. build_options_ itself stays without the tuned defines.
    program_.build({device_}, (build_options_ + defines).c_str());
  } catch (const cl::Error&) {
    CERR << "Error building kernels: " << program_.getBuildInfo<CL_PROGRAM_BUILD_LOG>(device_)
         << ".";
    throw Exception("Error building OpenCL kernels.");
  }
  ProcessTunerString(defines);

  // The preferred multiple belongs to a kernel on a device, not to the device alone, so it can be
  // asked for only after the build. OpenCLBuffers rounds its work sizes for the Winograd
  // transforms up to it.
  cl::Kernel sgemm(program_, "XgemmBatched");
  wavefront_size_ = sgemm.getWorkGroupInfo<CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE>(device_);
  CERR << "Wavefront/Warp size: " << wavefront_size_ << "\n";

  max_workgroup_size_ = device_.getInfo<CL_DEVICE_MAX_WORK_GROUP_SIZE>();
  max_workgroup_dims_ = device_.getInfo<CL_DEVICE_MAX_WORK_ITEM_SIZES>();
  CERR << "Max workgroup size: " << max_workgroup_size_;
  {
    StderrLogMessage line(__FILE__, __LINE__);
    line << "Max workgroup dimensions:";
    for (size_t d : max_workgroup_dims_) line << " " << d;
  }
  // Set last, so it stays false when any step above throws.
  initialised_ = true;
}

void OpenCLContext::ProcessTunerString(const std::string& defines) {
  std::istringstream tokens(defines);
  std::string token;
  struct Slot {
    const char* name;
    size_t* value;
    bool found;
  };
  // Each slot points into tiles_, so a value is stored as soon as its token is parsed; a later
  // throw leaves the sizes read so far in place.
  Slot slots[] = {{"MWG", &tiles_.mwg, false},     {"NWG", &tiles_.nwg, false},
                  {"KWG", &tiles_.kwg, false},     {"MDIMC", &tiles_.mdimc, false},
                  {"NDIMC", &tiles_.ndimc, false}, {"VWM", &tiles_.vwm, false},
                  {"VWN", &tiles_.vwn, false}};
  while (tokens >> token) {
    const size_t eq = token.find('=');
    size_t used = 0;
    long long value = -1;
    bool number = eq != std::string::npos;
    if (number) {
      try {
        value = std::stoll(token.substr(eq + 1), &used);
      } catch (const std::exception&) {
        number = false;
      }
      // The number has to fill the rest of the token. For "-DMWG=16" the "=" is at index 5 of 8
      // characters, so 8 - 5 - 1 = 2 characters must be used, and they are. "-DMWG=16x" uses 2 of
      // 3 and is rejected, as are an empty, negative or overflowing value.
      number = number && used == token.size() - eq - 1 && value >= 0;
    }
    if (!number) {
      CERR << "Invalid tuner string: " << defines << "\n";
      throw Exception("Invalid tuner string: " + defines);
    }
    const std::string name = token.substr(0, eq);
    // A define with another name is ignored once its value has parsed, and a repeated name keeps
    // the last value.
    for (Slot& slot : slots) {
      if (name == std::string("-D") + slot.name) {
        *slot.value = static_cast<size_t>(value);
        slot.found = true;
      }
    }
  }
  std::string missing;
  for (const Slot& slot : slots) {
    if (!slot.found) missing += std::string(" ") + slot.name;
  }
  // Zero parses as a number but is refused here, because the padding and work-size formulas divide
  // by these sizes. This check comes before the one for missing names, so a text with both
  // problems reports the invalid one.
  for (const Slot& slot : slots) {
    if (slot.found && *slot.value == 0) {
      CERR << "Invalid tuner string: " << defines << "\n";
      throw Exception("Invalid tuner string: " + defines);
    }
  }
  if (!missing.empty()) {
    {
      StderrLogMessage line(__FILE__, __LINE__);
      line << "Missing tuner parameters";
      for (const Slot& slot : slots) {
        if (!slot.found) line << "\n " << slot.name;
      }
      line << "\n";
    }
    throw Exception("Missing tuner parameters:" + missing);
  }
}

std::vector<size_t> OpenCLContext::GetSgemmTuners() const {
  return {tiles_.mwg, tiles_.nwg, tiles_.kwg, tiles_.vwm, tiles_.vwn, tiles_.mdimc, tiles_.ndimc};
}

}  // namespace vantal::opencl
