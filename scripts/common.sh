# Shared by scripts/test and scripts/run: set up when needed, configure and build.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${KESTRUM_BUILD_DIR:-$root/build}"

# ccache reuses object files across clones: paths under the source root are hashed relative to
# it, and the build folder's own path is left out of the hash, so a fresh clone in another
# folder compiles from the cache that an earlier clone's build filled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"

# Ends the script with a message unless the variable named $1 is unset, empty or a whole number
# of at least 1; the scripts divide by such counts.
require_count_or_unset() {
  local name="$1" value="${!1-}"
  if [ -n "$value" ] && ! [[ "$value" =~ ^[1-9][0-9]*$ ]]; then
    echo "$0: $name must be a whole number of at least 1, not \"$value\"" >&2
    exit 2
  fi
}

kestrum_build() {
  bash "$here/setup"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$build" --parallel "$(nproc)"
}
