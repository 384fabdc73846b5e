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

# The driver's mode: one icon through a generated hicolor theme, then a quiet second run.
mkdir -p "$dir/xdg/icons/hicolor/16x16/apps" "$dir/apps"
printf '[Icon Theme]\nName=hicolor\nDirectories=16x16/apps\n\n[16x16/apps]\nSize=16\n' \
  >"$dir/xdg/icons/hicolor/index.theme"
printf '/* XPM */\nstatic char *x[] = {\n"1 1 1 1",\n"a c #FF0000",\n"a"};\n' \
  >"$dir/xdg/icons/hicolor/16x16/apps/red.xpm"
printf '[Desktop Entry]\nType=Application\nName=Red\nExec=true\nIcon=red\n' >"$dir/apps/red.desktop"
run() { HOME="$dir/home" XDG_DATA_HOME="$dir/home" XDG_DATA_DIRS="$dir/xdg" "$tool" --db "$dir/app.db" --icons "$dir/png" --size 32 "$dir/apps"; }
[[ "$(run)" == "1 apps, 1 extracted, 0 stale, 1 writes" ]]
[[ "$(run)" == "1 apps, 0 extracted, 0 stale, 0 writes" ]]
[[ -s "$(ls "$dir"/png/red.desktop-*.png)" ]]
echo "catalog-scan: ok"
