#!/usr/bin/env bash
# Durable write cost of orbdb beside LMDB and SQLite: installs both libraries (once), builds
# db_write_bench in Release and runs it. Arguments go to the program (e.g. --dir DIR; the
# default is a fresh directory under /var/tmp: keep it on a disk, not on tmpfs).
#   ORB_BUILD_DIR=...   Release build directory (default: build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORB_BUILD_DIR:-$root/build-bench}"
source "$root/bench/peer_libs.sh"

bench_install liblmdb-dev libsqlite3-dev
bench_build db_write_bench
"$build/bench/db_write_bench" "$@"
