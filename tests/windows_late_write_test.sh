#!/usr/bin/env bash
# Runs quorvane.exe under wine, held by strace in the rename that puts the
# list aside as fls.old (wine makes ReplaceFile's renames itself), and
# appends an upload to the list in that moment, when the run has already let
# go of its deny-write handle: the upload must be carried over to the end of
# the new list. The appending program is a native one, which wine's sharing
# checks do not see; in that moment there is no handle to see anyway.
# Run by hand, with a wineserver already running for the prefix (ptrace on
# a wineserver it starts itself makes the run crawl):
# usage: windows_late_write_test.sh QUORVANE_EXE
set -euo pipefail
exe=$1
wine=${WINE:-/usr/lib/wine/wine64}
command -v strace >/dev/null || { echo "no strace: skipped"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
printf 'B.ZIP b\r\nA.ZIP a\r\n  more\r\n' > files.bbs
upload=$'UP.ZIP  a late upload\r\n  | and its second line\r\n'
# Every rename of the list is held for a second (-P: no other file's, so a
# wineserver this run starts is not slowed for other tests); the test acts
# only on the one that moves the list to fls.old.
WINEDEBUG=-all strace -f -qq -o strace.log -P "$scratch/files.bbs" -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:delay_enter=1000000 "$wine" "$exe" files.bbs > out.txt 2> err.txt &
run=$!
held=no
for _ in $(seq 1 12000); do
  if grep -q 'files.bbs", [^)]*fls.old"$' strace.log 2>/dev/null || \
     { grep 'fls.old' strace.log 2>/dev/null | grep -qv ' = '; }; then
    held=yes
    break
  fi
  sleep 0.01
done
[ "$held" = yes ] || { kill "$run" 2>/dev/null || true; echo "FAIL: the run never reached the rename to fls.old"; cat strace.log; exit 1; }
printf '%s' "$upload" >> files.bbs
status=0
wait "$run" || status=$?
[ "$status" -eq 0 ] || { echo "FAIL: status $status: $(cat err.txt)"; exit 1; }
printf '%s' $'A.ZIP a\r\n  more\r\nB.ZIP b\r\n'"$upload" > expected
cmp -s files.bbs expected || { echo "FAIL: list:"; od -c files.bbs | head -20; exit 1; }
[ ! -e fls.old ] || { echo "FAIL: fls.old left behind"; exit 1; }
echo "an upload made while the list was put aside was carried over"
