#!/usr/bin/env bash
# Ranks a generated folder of desktop entries: pinyin initials find the Chinese name first.
set -euo pipefail
tool="$1"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
printf '[Desktop Entry]\nType=Application\nName=Bank\nName[zh_CN]=中国银行\nExec=true\n' >"$dir/bank.desktop"
printf '[Desktop Entry]\nType=Application\nName=Zigzag\nExec=true\n' >"$dir/zigzag.desktop"
printf '[Desktop Entry]\nType=Application\nName=Notes\nExec=true\n' >"$dir/notes.desktop"

out="$(HOME="$dir" XDG_DATA_HOME="$dir/data" LANGUAGE=en_US "$tool" --xdg "$dir" --query zg --pinyin on --langs en,zh)"
[[ "$(head -1 <<<"$out")" == $'app:bank\t'*$'\tBank\t中国银行' ]]
grep -q $'^app:zigzag\t' <<<"$out"
! grep -q 'notes' <<<"$out"
# Without pinyin the Chinese name is not found by its initials.
! grep -q 'bank' <<<"$(HOME="$dir" XDG_DATA_HOME="$dir/data" "$tool" --xdg "$dir" --query zg --pinyin off --langs en,zh)"
# An empty query lists every app, score 0; editing lists them as addable.
[[ "$(HOME="$dir" XDG_DATA_HOME="$dir/data" "$tool" --xdg "$dir" --query '' --editing | cut -f1 | sort | tr '\n' ' ')" == 'addable:bank addable:notes addable:zigzag ' ]]
if "$tool" --query x 2>/dev/null; then exit 1; fi
