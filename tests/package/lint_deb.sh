#!/usr/bin/env bash
# Lints the Debian package as Debian would: lintian finds no error and no warning, nor any sign
# of a binary built or stripped otherwise than Debian builds and strips them (hardening-*,
# binary-has-unneeded-section), and hardening-check passes its binary.
#
# Usage: lint_deb.sh <folder holding the one .deb>
set -euo pipefail

debs=("$1"/morv_*.deb)
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Info tags shown too; only those named above fail.
lintian --display-info --fail-on none "$deb" >"$work/lintian" 2>&1 ||
  { cat "$work/lintian"; fail "lintian did not run"; }
cat "$work/lintian"
! grep -E '^[EW]: |^I: [^ ]+: (hardening-|binary-has-unneeded-section)' "$work/lintian" >/dev/null ||
  fail "lintian: see above"

unpacked=$work/unpacked
dpkg-deb -x "$deb" "$unpacked"
binary=usr/bin/morv  # where the package puts it, relative to the tree it unpacks to
# Debian 12's C start files carry no CET note, so no binary linked with them gets the marker
# that hardening-check looks for (Debian's own are alike); the code is built with
# -fcf-protection all the same.
hardening-check --nocfprotection "$unpacked/$binary" || fail "hardening-check on the package's $binary"
echo "ok: lintian and hardening-check pass $(basename "$deb")"
