# Shared by scripts/test and scripts/run: set up when needed, configure and build.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"

kestrum_build() {
  bash "$here/setup"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$build" --parallel "$(nproc)"
}
