#!/usr/bin/env bash
# Durable write cost of orbdb beside LMDB and SQLite: installs both libraries (once), builds
# db_write_bench in Release and runs it. Arguments go to the program (e.g. --dir DIR; the
# default is a fresh directory under /var/tmp: keep it on a disk, not on tmpfs).
#   ORB_BUILD_DIR=...   Release build directory (default: build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORB_BUILD_DIR:-$root/build-bench}"

missing=()
for pkg in liblmdb-dev libsqlite3-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]} > 0)); then
  echo "== installing ${missing[*]} =="
  sudo=""
  [[ "$(id -u)" != 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

# Quiet unless something fails.
if ! out="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release 2>&1 &&
  cmake --build "$build" --target db_write_bench 2>&1)"; then
  echo "$out" >&2
  exit 1
fi
"$build/bench/db_write_bench" "$@"
