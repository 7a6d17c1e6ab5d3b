# shellcheck shell=bash
# Sourced by scripts/test and scripts/run: the build folder, its one
# configure step and the number of jobs, the same for both, so that the
# build of either serves the other and nothing is compiled twice.
#   KRO_JOBS=N                       N build (and test) jobs (default: the
#                                      number of cores)
#   KRO_SANITIZE=address,undefined   sanitizer build (build-san/)
#   CC=clang CXX=clang++             clang build (build-clang/, build-san-clang/)
#   KRO_DEBUG_INFO=OFF               no debug information
# Sets jobs and build (the folder, relative to the checkout) and defines
# kro_configure FOLDER.

jobs=${KRO_JOBS:-$(nproc)}
case "$jobs" in
  ''|*[!0-9]*|0) echo "$(basename "$0"): KRO_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac

build=build
kro_configure_flags=(-DKRO_WERROR=ON)
if [ -n "${KRO_SANITIZE:-}" ]; then
  build="build-san"
  kro_configure_flags+=("-DKRO_SANITIZE=${KRO_SANITIZE}" -DCMAKE_BUILD_TYPE=Debug)
fi
if [ -n "${KRO_DEBUG_INFO:-}" ]; then
  kro_configure_flags+=("-DKRO_DEBUG_INFO=${KRO_DEBUG_INFO}")
fi
case "${CXX:-}" in
  *clang*) build="$build-clang" ;;
esac

# Configures FOLDER (quick when nothing changed: the same flags each time).
kro_configure() {
  cmake -S . -B "$1" -G Ninja "${kro_configure_flags[@]}" >/dev/null
}
