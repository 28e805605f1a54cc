#!/usr/bin/env bash
# Zq4 build entry point.
#   ./build.sh          install missing Debian packages, configure and build into build/
#   ./build.sh test     the same, then run the whole test suite (plus the sanitizer builds)
#   ./build.sh format   apply .clang-format to the sources (clang-format 14, as the check uses)
# JOBS=N limits the parallel compile and test jobs (default: every core; the
# tests also by the available memory).
set -euo pipefail
cd "$(dirname "$0")"

mode="${1:-build}"
jobs="${JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

packages=(
  build-essential cmake ninja-build pkg-config python3
  zlib1g-dev libeigen3-dev libopenblas-dev
  libprotobuf-dev protobuf-compiler
  opencl-headers opencl-clhpp-headers ocl-icd-opencl-dev pocl-opencl-icd
  directx-headers-dev glslang-tools spirv-tools libvulkan-dev mesa-vulkan-drivers
  libgtest-dev libgmock-dev libbenchmark-dev
  ccache stockfish fathom clang-format-14
)

install_missing() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The sources as committed must be formatted as clang-format 14 formats them.
check_format() {
  local unformatted
  # clang-format reports each difference as "FILE:LINE:COLUMN: warning: ...".
  unformatted="$(git ls-files '*.h' '*.cc' '*.cu' '*.cuh' | xargs clang-format-14 --dry-run 2>&1 |
    grep -o '^[^:]*:[0-9]*:[0-9]*: warning' | cut -d: -f1 | sort -u || true)"
  if [ -n "$unformatted" ]; then
    echo "Not formatted (run ./build.sh format):" >&2
    echo "$unformatted" >&2
    exit 1
  fi
}

# Parallel test jobs: at most $jobs, and no more than the available memory
# holds at $1 MiB per job. Most test processes need little, but the CUDA
# tests' device buffers take up to 1 GiB, and 4 GiB under ThreadSanitizer's
# shadow memory; on a machine with many cores and little memory, a job per
# core brings in the OOM killer.
test_jobs() {
  local available_kib
  available_kib="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)"
  local by_memory=$((${available_kib:-0} / 1024 / $1))
  ((by_memory >= 1)) || by_memory=1
  echo $((jobs < by_memory ? jobs : by_memory))
}

configure_and_build() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

case "$mode" in
  build)
    install_missing
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    ;;
  test)
    install_missing
    check_format
    configure_and_build build -DCMAKE_BUILD_TYPE=Release
    ctest --test-dir build --output-on-failure -j "$(test_jobs 1024)"
    # Unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
    configure_and_build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ4_SANITIZE=address
    ctest --test-dir build-asan --output-on-failure -j "$(test_jobs 1024)" -L unit
    # And under ThreadSanitizer: every unit test, so no test that starts threads is missed.
    configure_and_build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZQ4_SANITIZE=thread
    TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$(test_jobs 2048)" -L unit
    ;;
  format)
    git ls-files '*.h' '*.cc' '*.cu' '*.cuh' | xargs clang-format-14 -i
    ;;
  *)
    echo "usage: $0 [build|test|format]" >&2
    exit 2
    ;;
esac
