/*
 * Loads the OpenBLAS shared library at run time and hands out a table of its functions. The first
 * OpenBlas call works out which environment variables to add, sets them, opens the library,
 * removes them again and resolves the symbols into the table. The table is kept under a mutex for
 * later calls; a failure throws before anything is kept, so the next call starts over.
 */
#include "neural/blas/openblas_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "utils/exception.h"

namespace vantal::blas {
namespace {

// The library by its soname through the loader's own search (as the dynamic
// linker would find it), then where the build found it.
const char* const kLibraryNames[] = {"libopenblas.so.0",
#ifdef ZQ4_OPENBLAS_LIBRARY
                                     ZQ4_OPENBLAS_LIBRARY
#endif
};

template <class Fn>
void Resolve(void* handle, const char* name, Fn& fn) {
  // dlsym returns an untyped pointer that takes the type of the field passed in, so that field's
  // declaration must match the library's real signature; the compiler cannot check it.
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr) {
    std::string message = "Cannot load OpenBLAS: no ";
    message.append(name).append(".");
    throw Exception(message);
  }
}

std::optional<std::string> EnvironmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

OpenBlasLibrary Load() {
  // Only variables the user left unset come back, so the unsetenv loop below restores the
  // environment without saving old values.
  const std::map<std::string, std::string> settings =
      OpenBlasLoadSettings(ProcessorFeatures(), EnvironmentValue);
  for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 0);
  void* handle = nullptr;
  std::string errors;
  for (const char* name : kLibraryNames) {
    handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    // The reason is read before the next dlopen can replace it, so the exception lists one for
    // each name tried.
    const char* error = dlerror();
    if (!errors.empty()) errors.append("; ");
    errors.append(error != nullptr ? error : name);
  }
  // This comes before the failure test so that a failed load also leaves the environment as it
  // was.
  for (const auto& [name, value] : settings) unsetenv(name.c_str());
  if (handle == nullptr) {
    std::string message = "Cannot load OpenBLAS: ";
    message.append(errors).append(".");
    throw Exception(message);
  }
  // The library stays loaded for the life of the process.
  OpenBlasLibrary lib;
  Resolve(handle, "cblas_sgemm", lib.sgemm);
  Resolve(handle, "cblas_sgemv", lib.sgemv);
  Resolve(handle, "cblas_sdot", lib.sdot);
  Resolve(handle, "openblas_set_num_threads", lib.set_num_threads);
  Resolve(handle, "openblas_get_num_procs", lib.get_num_procs);
  Resolve(handle, "openblas_get_config", lib.get_config);
  Resolve(handle, "openblas_get_corename", lib.get_corename);
  return lib;
}

std::mutex g_load_mutex;
std::optional<OpenBlasLibrary> g_library;  // set once under g_load_mutex

}  // namespace

const OpenBlasLibrary& OpenBlas() {
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (!g_library) g_library = Load();
  return *g_library;
}

std::string OpenBlasCoreFor(const CpuFeatures& f) {
  // The tests run from the richest instruction set down and the first match wins. An AMD processor
  // with all these AVX-512 flags therefore gets SkylakeX, while one with only AVX2 and FMA gets
  // Zen.
  if (f.avx512f && f.avx512bw && f.avx512dq && f.avx512vl && f.avx2 && f.fma) return "SkylakeX";
  if (f.avx2 && f.fma) return f.vendor == CpuVendor::kAmd ? "Zen" : "Haswell";
  if (f.avx) return "Sandybridge";
  if (f.sse42 && f.sse41 && f.ssse3) return "Nehalem";
  if (f.ssse3) return "Core2";
  if (f.sse3) return "Prescott";
  return "";
}

std::map<std::string, std::string> OpenBlasLoadSettings(
    const CpuFeatures& features,
    const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::map<std::string, std::string> settings;
  const std::string core = OpenBlasCoreFor(features);
  if (!core.empty() && !lookup("OPENBLAS_CORETYPE")) settings.emplace("OPENBLAS_CORETYPE", core);
  // OpenBLAS takes its thread count from the first of these that is set.
  if (!lookup("OPENBLAS_NUM_THREADS") && !lookup("GOTO_NUM_THREADS") &&
      !lookup("OMP_NUM_THREADS")) {
    settings.emplace("OPENBLAS_NUM_THREADS", "1");
  }
  return settings;
}

}  // namespace vantal::blas
