#!/usr/bin/env bash
# Installs quorvane with cmake --install and from its Debian package into
# scratch roots, and runs the installed binary's usage text and version.
# usage: package_test.sh BUILD_DIR
# A cross build names its emulator in EMULATOR (qemu-user and its arguments)
# and its target in TRIPLET, from which the package's architecture follows.
set -euo pipefail
build=$(cd "$1" && pwd)
read -ra emulator <<<"${EMULATOR:-}"
architecture=$(dpkg-architecture -qDEB_HOST_ARCH ${TRIPLET:+-t"$TRIPLET"} 2>/dev/null)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

expected_usage=$(printf '\n\nThis program sorts your files.bbs file.\n\nUsage: quorvane <full path to files.bbs type file> {d}\ne.g.: quorvane c:\\bbsfiles\\windows\\files.bbs\n      sorts c:\\bbsfiles\\windows\\files.bbs alphabetically\nwhile: quorvane c:\\bbsfiles\\windows\\files.bbs  d\n       sorts c:\\bbsfiles\\windows\\files.bbs putting newer files first\nVersion 1.00')

check_binary() {
  local binary=$1
  [ "$("${emulator[@]}" "$binary" --help; echo x)" = "${expected_usage}x" ] || { echo "FAIL: usage text of $binary"; exit 1; }
  [ "$("${emulator[@]}" "$binary" --version)" = "quorvane 1.00" ] || { echo "FAIL: version of $binary"; exit 1; }
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_binary "$scratch/prefix/bin/quorvane"
test -f "$scratch/prefix/share/man/man1/quorvane.1" || { echo "FAIL: man page not installed"; exit 1; }
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww "$scratch/prefix/share/man/man1/quorvane.1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "FAIL: man page warnings: $warnings"; exit 1; }
fi

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/quorvane_1.00_*.deb)
[ "$(dpkg-deb -f "$deb" Package Version | tr '\n' ' ')" = "Package: quorvane Version: 1.00 " ] ||
  { echo "FAIL: package name or version"; exit 1; }
[ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
  { echo "FAIL: package architecture $(dpkg-deb -f "$deb" Architecture), not $architecture"; exit 1; }
dpkg -x "$deb" "$scratch/root"
check_binary "$scratch/root/usr/bin/quorvane"
test -f "$scratch/root/usr/share/man/man1/quorvane.1" || { echo "FAIL: man page not packaged"; exit 1; }
echo "installed and packaged ($architecture) quorvane 1.00 both run"
