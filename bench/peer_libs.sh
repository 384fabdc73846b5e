# Sourced by the benchmark scripts: installs the peer libraries a comparison links against
# (once; scripts/test never needs them) and builds one benchmark target in Release.
#   bench_install PKG...        apt-get install of the packages not yet installed
#   bench_build TARGET          configures $build (Release) and builds TARGET, quiet unless it fails

bench_install() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  echo "== installing ${missing[*]} =="
  local sudo=""
  [[ "$(id -u)" != 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
}

bench_build() {
  local out
  if ! out="$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release 2>&1 &&
    cmake --build "$build" --target "$1" 2>&1)"; then
    echo "$out" >&2
    exit 1
  fi
}
