#!/usr/bin/env bash
# Unpacks the Debian package the build tree made, lints the unit it holds and starts its binary
# with the unit's command line, as systemd would, to fetch the share page.
#
# Usage: check_deb.sh <folder holding the one .deb> <build tree>
#                     <highest accepted exposure of the unit, in tenths>
set -euo pipefail

build=$2
threshold=$3
work=$(mktemp -d)
morv_pid=
cleanup() {
  if [[ -n $morv_pid ]]; then kill "$morv_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

debs=("$1"/morv_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] ||
  fail "package version $(dpkg-deb -f "$deb" Version), project version $version"

root=$work/root
dpkg-deb -x "$deb" "$root"
unit=usr/lib/systemd/system/morv.service
for f in usr/bin/morv usr/share/man/man1/morv.1.gz "$unit"; do
  [[ -f $root/$f ]] || fail "the package lacks /$f"
done
grep -qx 'ExecStart=/usr/bin/morv .*' "$root/$unit" || fail "the unit does not start /usr/bin/morv"
# lintian reads the changelog but does not hold its latest entry to the package's version.
gzip -dc "$root/usr/share/doc/morv/changelog.gz" >"$work/changelog"
logged=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[[ $logged == "$version" ]] || fail "the changelog's latest entry is $logged, the package $version"

# verify resolves the unit's dependencies (sysinit.target and the like) under --root, so the
# host's units go beside it; Documentation=man:morv(1) must be found in the package's pages.
cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" morv.service ||
  fail "systemd-analyze verify"
systemd-analyze security --offline=yes --root="$root" --threshold="$threshold" morv.service ||
  fail "the unit is more exposed than $threshold tenths"

# The unit's command line, with the binary taken from the unpacked package.
read -r -a cmd <<<"$(sed -n 's/^ExecStart=//p' "$root/$unit")"
cmd[0]=$root${cmd[0]}
"${cmd[@]}" >"$work/stdout" 2>"$work/stderr" &
morv_pid=$!
# The start-up line comes before the server listens, so curl retries a refused connection.
got=$(curl -sS --retry 20 --retry-connrefused --retry-delay 0 --max-time 10 \
  -o "$work/page" -w '%{http_code} %{content_type}' http://127.0.0.1:8080/) ||
  fail "GET /: curl failed; morv wrote: $(cat "$work/stdout" "$work/stderr")"
[[ $got == "200 text/html; charset=utf-8" ]] || fail "GET /: $got"
grep -q '<title>Morv v</title>' "$work/page" || fail "GET /: not the share page"
kill -0 "$morv_pid" || fail "morv ended"
[[ $(cat "$work/stdout") == "morv: starting server at http://127.0.0.1:8080" ]] ||
  fail "stdout: $(cat "$work/stdout")"
[[ ! -s $work/stderr ]] || fail "stderr: $(cat "$work/stderr")"
echo "ok: $(basename "$deb") installs /usr/bin/morv, morv(1) and a unit that starts it"
