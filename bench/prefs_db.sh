#!/usr/bin/env bash
# The preferences database's warm and cold opens beside realpath and SQLite: installs SQLite
# (once), builds prefs_db_bench in Release and runs it. Arguments go to the program (--dir
# DIR, --quick; the default directory is a fresh one under /var/tmp, on a disk).
#   ORB_BUILD_DIR=...   Release build directory (default: build-bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORB_BUILD_DIR:-$root/build-bench}"
source "$root/bench/peer_libs.sh"

bench_install libsqlite3-dev
bench_build prefs_db_bench
"$build/bench/prefs_db_bench" "$@"
