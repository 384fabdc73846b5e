#!/usr/bin/env bash
# Scans a generated tree of two roots with catalog-scan, prints an argument vector, runs one.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/user" "$dir/sys/kde4" "$dir/run"
printf '[Desktop Entry]\nHidden=true\n' >"$dir/user/gone.desktop"
printf '[Desktop Entry]\nType=Application\nName=Gone\nExec=true\n' >"$dir/sys/gone.desktop"
printf '[Desktop Entry]\nType=Application\nName=Edit\nName[de]=Bearbeiten\nName[zh_CN]=编辑\nExec=vi %%F\nIcon=ed\nTerminal=true\n' \
  >"$dir/sys/kde4/edit.desktop"
printf '[Desktop Entry]\nType=Application\nName=K\nExec=true\nOnlyShowIn=KDE;\n' >"$dir/sys/konly.desktop"
printf '[Desktop Entry]\nType=Application\nName=Touch\nExec=sh -c "echo ran > out"\nPath=%s\n' "$dir/run" \
  >"$dir/sys/touch.desktop"

out="$("$tool" --lang zh_CN "$dir/user" "$dir/sys" | sort)"
grep -q '^entry kde4-edit "Edit" \[zh-CN=编辑\] exec=vi icon=ed flags=terminal,icon$' <<<"$out" ||
  grep -q '^entry kde4-edit "Edit" \[zh-CN=编辑\] exec=/.* icon=ed flags=terminal,icon$' <<<"$out"
! grep -q ' gone ' <<<"$out"
! grep -q ' konly ' <<<"$out"
grep -q ' konly ' <<<"$("$tool" --desktop KDE "$dir/sys")"
[[ "$("$tool" --lang de "$dir/sys" | grep kde4-edit)" == *'[de=Bearbeiten, zh-CN=编辑]'* ]]
TERMINAL=/bin/true "$tool" --argv kde4-edit "$dir/sys" | grep -q '^\["/bin/true","-e",".*vi"\]$'
[[ "$("$tool" --open touch "$dir/sys")" == pid\ * ]]
for _ in $(seq 1 3000); do [[ -s "$dir/run/out" ]] && break; sleep 0.01; done
[[ "$(cat "$dir/run/out")" == ran ]]
if "$tool" --argv nosuch "$dir/sys" 2>/dev/null; then exit 1; fi
echo "catalog-scan: ok"
