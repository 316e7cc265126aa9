#!/usr/bin/env bash
# Runs quorvane.exe under wine on a terminal: wine gives it that terminal as
# its console, so the dots it writes to CONOUT$ can be counted there, apart
# from standard output.
# usage: windows_console_test.sh QUORVANE_EXE
set -euo pipefail
exe=$1
wine=${WINE:-/usr/lib/wine/wine64}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

check() {  # check LETTER EXPECTED_DOTS EXPECTED_STDOUT
  printf 'B.ZIP b\r\nA.ZIP a\r\n  more\r\n' > files.bbs
  terminal=$(WINEDEBUG=-all script -qec "$wine '$exe' files.bbs $1 > out.txt" /dev/null | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g')
  dots=$(printf '%s' "$terminal" | tr -cd '.' | wc -c)
  [ "$dots" -eq "$2" ] || { echo "FAIL ($1): $dots dots on the console, expected $2: $(printf '%s' "$terminal" | od -c | head -3)"; exit 1; }
  [ "$(cat out.txt)" = "$(printf "$3")" ] || { echo "FAIL ($1): standard output: $(od -c out.txt | head -3)"; exit 1; }
  [ "$(cat files.bbs)" = "$(printf 'A.ZIP a\r\n  more\r\nB.ZIP b\r\n')" ] || { echo "FAIL ($1): list"; exit 1; }
}
check x 3 ''
check d 6 '\r\nElse:A.ZIP,0\r\nElse:B.ZIP,1'
echo "console dots counted apart from standard output"
