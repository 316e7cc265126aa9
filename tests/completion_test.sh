#!/usr/bin/env bash
# The bash completion (completion/quorvane) against the man page and the
# binary: it offers exactly the options the man page's OPTIONS section
# gives, the binary knows every one of them, only paths follow --, and the
# order letter d is offered after the list's path. Exits 77 (skipped) where
# bash-completion is not installed.
# usage: completion_test.sh SOURCE_DIR BINARY
set -uo pipefail
source_dir=$(cd "$1" && pwd)
binary=$2
read -ra emulator <<<"${EMULATOR:-}"
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
    echo "SKIP: $framework not found (apt-get install bash-completion)"
    exit 77
fi
# shellcheck disable=SC1090
source "$framework"
# shellcheck disable=SC1091
source "$source_dir/completion/quorvane"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# What the completion offers for a command line whose last word is the one
# being completed, one word a line, sorted.
offered() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    local previous=${COMP_WORDS[COMP_CWORD - 1]}
    _quorvane quorvane "${COMP_WORDS[COMP_CWORD]}" "$previous"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

# The options of the man page: the words that begin with \- on the line
# after each .TP of its OPTIONS section.
documented=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$source_dir/doc/quorvane.1" |
    sed -n '/^\.TP/{n;p}' | grep -o '\\-\(\\-\)\?[A-Za-z0-9-]*' | sed 's/\\-/-/g' | sort -u)
[ -n "$documented" ] || fail "no option found in the man page's OPTIONS section"
options=$(offered quorvane -)
[ "$options" = "$documented" ] ||
    fail "the completion offers $(echo $options), the man page documents $(echo $documented)"

# The binary knows every option offered (run with no list, in an empty
# directory, so none of them touches a list).
for option in $options; do
    err=$("${emulator[@]}" "$binary" "$option" 2>&1 >/dev/null </dev/null)
    [[ $err != *"unknown option"* ]] || fail "quorvane does not know $option: $err"
done

touch -- files.bbs -odd.bbs
mkdir area
[ "$(offered quorvane --v)" = "--version" ] || fail "--v is not completed to --version"
[ "$(offered quorvane -- -)" = "-odd.bbs" ] || fail "after --, -odd.bbs is not offered as a path: $(offered quorvane -- -)"
[ "$(offered quorvane fil)" = "files.bbs" ] || fail "the list's path is not completed"
[ "$(offered quorvane files.bbs d)" = "d" ] || fail "the order letter d is not offered after the list"
[ "$(offered quorvane -d fil)" = "files.bbs" ] || fail "the list's path is not completed after -d"
# The order letter only as the second of two paths, and never with -r.
[ "$(offered quorvane files.bbs area/ d)" = "" ] || fail "d is offered as a third path"
[ "$(offered quorvane -r area files.bbs d)" = "" ] || fail "d is offered with -r"
# The values of the options that take one.
[ "$(offered quorvane -r '')" = "area" ] || fail "-r does not offer only directories: $(offered quorvane -r '')"
[ "$(offered quorvane --recursive '')" = "area" ] || fail "--recursive does not offer only directories"
[ "$(offered quorvane --name F)" = "FILES.BBS" ] || fail "--name does not offer FILES.BBS"
[ "$(offered quorvane -j 1 | head -n 1)" = "1" ] || fail "-j does not offer a number"
[ "$(offered quorvane --jobs '' | head -n 1)" = "1" ] || fail "--jobs does not offer a number"
[ "$(offered quorvane -j 2 fil)" = "files.bbs" ] || fail "the list's path is not completed after -j 2"
[ "$(offered quorvane --name files.bbs -r area fil)" = "files.bbs" ] ||
    fail "the list's path is not completed after --name and -r"

if ((failed)); then exit 1; fi
echo "the completion offers the documented options: $(echo $options)"
