#!/usr/bin/env bash
# Installs quorvane with cmake --install and from its Debian package into
# scratch roots, and runs the installed binary's usage text and version.
# Checks the man page (no groff warning, no line over 80 columns), the
# copyright file and changelog, and the package's fields. Exits 77 (skipped)
# where dpkg is missing, after checking what cmake --install gives.
# usage: package_test.sh BUILD_DIR VERSION SOURCE_DIR
# A cross build names its emulator in EMULATOR (qemu-user and its arguments)
# and its target in TRIPLET, from which the package's architecture follows.
# With DEB set to a package that dpkg-buildpackage made from debian/ (and
# BUILD_DIR its build directory), that package is checked instead of one
# cpack makes, and it must hold what cmake --install installs, no more and no
# less (debhelper compresses what it compresses and adds lintian's overrides).
set -euo pipefail
build=$(cd "$1" && pwd)
version=$2
source=$3
read -ra emulator <<<"${EMULATOR:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

expected_usage=$(printf '\n\nThis program sorts your files.bbs file.\n\nUsage: quorvane <full path to files.bbs type file> {d}\ne.g.: quorvane c:\\bbsfiles\\windows\\files.bbs\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically\nwhile: quorvane c:\\bbsfiles\\windows\\files.bbs  d\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion %s' "$version")

check_binary() {
  local binary=$1
  [ "$("${emulator[@]}" "$binary" -h; echo x)" = "${expected_usage}x" ] || fail "usage text of $binary"
  [ "$("${emulator[@]}" "$binary" --version)" = "quorvane $version" ] || fail "version of $binary"
}

# The installed tree under root: binary, man page, copyright and changelog.
check_tree() {
  local root=$1
  check_binary "$root/bin/quorvane"
  local page="$root/share/man/man1/quorvane.1.gz"
  test -f "$page" || fail "man page not installed as $page"
  zcat "$page" | sed -n 1p | grep -qF "\"quorvane $version\"" || fail "man page header does not carry $version"
  if command -v groff >/dev/null; then
    warnings=$(zcat "$page" | groff -man -Tutf8 -ww 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
  fi
  if command -v man >/dev/null; then
    wide=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | perl -CSD -ne 'print if length($_) > 81')
    [ -z "$wide" ] || fail "man page lines over 80 columns at MANWIDTH=80: $wide"
  fi
  test -f "$root/share/doc/quorvane/copyright" || fail "no copyright file"
  zcat "$root/share/doc/quorvane/changelog.gz" | sed -n 1p | grep -qF "quorvane ($version) " ||
    fail "the changelog's latest entry is not $version"
}

grep -q "^## $version " "$source/CHANGELOG.md" || fail "CHANGELOG.md has no section for $version"

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"

if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "SKIP: dpkg-deb or dpkg-shlibdeps not found (apt-get install dpkg-dev): the Debian package was not built"
  exit 77
fi
if [ -n "${DEB:-}" ]; then
  deb=$DEB
else
  (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
  deb=$(ls "$scratch"/package/quorvane_"$version"_*.deb)
fi
[ "$(dpkg-deb -f "$deb" Package Version | tr '\n' ' ')" = "Package: quorvane Version: $version " ] ||
  fail "package name or version"
architecture=$(dpkg-architecture -qDEB_HOST_ARCH ${TRIPLET:+-t"$TRIPLET"} 2>/dev/null)
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
  fail "package architecture $(dpkg-deb -f "$deb" Architecture), not $architecture"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  [[ "$depends" =~ (^|, )"$library (>= " ]] || fail "Depends carries no version of $library: $depends"
done
dpkg -x "$deb" "$scratch/root"
# The libc version the binary needs at most is one Depends allows.
needed=$(readelf --version-info --wide "$scratch/root/usr/bin/quorvane" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' |
  sort -V | tail -n 1)
declared=$(sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p' <<<"$depends")
dpkg --compare-versions "$needed" le "$declared" ||
  fail "the binary needs GLIBC_$needed, Depends allows libc6 $declared"
check_tree "$scratch/root/usr"
if [ -n "${DEB:-}" ]; then
  installed=$(cd "$scratch/prefix" && find . -type f | sed 's/\.gz$//' | sort)
  packaged=$(cd "$scratch/root/usr" && find . -type f -not -path './share/lintian/*' | sed 's/\.gz$//' | sort)
  [ "$installed" = "$packaged" ] ||
    fail "the package does not hold what cmake --install installs: $(diff <(echo "$installed") <(echo "$packaged"))"
fi
if command -v readelf >/dev/null; then
  ! readelf -S "$scratch/root/usr/bin/quorvane" | grep -q '\.symtab' || fail "the packaged binary is not stripped"
fi
echo "installed and packaged quorvane $version ($architecture) both run"
