#!/usr/bin/env bash
# Boots the package's unit under systemd: installs the .deb with apt into a copy of a minimal
# Debian root, enables the unit, boots the copy with systemd-nspawn on a private network, and
# reports what boot_checks.sh found from inside. The root is made once with mmdebstrap and kept
# in the cache folder, and made again when the package's dependencies change.
#
# Usage: boot_deb.sh <folder holding the one .deb> <cache folder>
# Exits 77 (skipped) where no container can boot here.
set -euo pipefail

deb_dir=$1
cache=$2
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || skip "booting a container needs root"
for tool in systemd-nspawn mmdebstrap; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
debs=("$deb_dir"/morv_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one package, got: ${debs[*]}"
deb=${debs[0]}

# The host's release, so that the package's dependencies are the ones it was built against;
# they go into the root, so that apt installs the package without a network.
# shellcheck source=/dev/null
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/|[^,]*//g; s/[[:space:]]//g')
include=systemd,systemd-sysv,dbus,curl,$depends
mkdir -p "$cache"
root=$cache/$suite-root
if [[ ! -f $root/.included || $(<"$root/.included") != "$include" ]]; then
  echo "making the $suite root in $root"
  rm -rf "$root" "$root.new"
  # The host's package sources, as apt here is set up.
  sources=()
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -s $f ]] && sources+=("$f")
  done
  mmdebstrap --variant=minbase --include="$include" "$suite" "$root.new" "${sources[@]}" \
    </dev/null >"$cache/mmdebstrap.log" 2>&1 ||
    {
      tail -n 30 "$cache/mmdebstrap.log"
      rm -rf "$root.new"
      # Without the archive there is no root to boot: that is this machine's, not the unit's.
      grep -q 'Failed to fetch' "$cache/mmdebstrap.log" &&
        skip "the Debian archive cannot be reached to make the container's root"
      fail "mmdebstrap"
    }
  echo "$include" >"$root.new/.included"
  mv "$root.new" "$root"
fi

work=$(mktemp -d "$cache/boot.XXXXXX")
trap 'rm -rf "$work"' EXIT
run=$work/root
cp -a --reflink=auto "$root" "$run"
nspawn=(systemd-nspawn --quiet --register=no --keep-unit --private-network -D "$run")
"${nspawn[@]}" /bin/true >"$work/probe.log" 2>&1 ||
  skip "systemd-nspawn cannot run a container here: $(cat "$work/probe.log")"

install -D -m 755 "$here/boot_checks.sh" "$run/usr/local/libexec/morv-boot-checks"
cat >"$run/etc/systemd/system/morv-boot-checks.service" <<'EOF'
[Unit]
Description=Checks of the booted morv unit
After=morv.service

[Service]
Type=oneshot
ExecStart=/usr/local/libexec/morv-boot-checks
ExecStopPost=/usr/bin/systemctl --no-block poweroff
TimeoutStartSec=120

[Install]
WantedBy=multi-user.target
EOF
# The package leaves the unit disabled; the administrator enables it.
# shellcheck disable=SC2016 # expanded inside the container
"${nspawn[@]}" --bind-ro="$deb:/morv.deb" -E DEBIAN_FRONTEND=noninteractive sh -c '
  apt-get install -y --no-install-recommends /morv.deb &&
  { [ "$(systemctl is-enabled morv.service)" = disabled ] || { echo "installed enabled"; false; }; } &&
  systemctl enable morv.service morv-boot-checks.service' \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "installing the package"; }

# A booted machine's PID 1 raises its descriptor limit to the kernel's highest, which the
# unit's limit is taken within; a container's starts from nspawn's, which may be lower.
started=$(cut -d' ' -f1 /proc/uptime)
boot_rc=0
timeout -k 10 300 "${nspawn[@]}" -b --console=read-only --bind-ro="$deb:/morv.deb" \
  --rlimit=RLIMIT_NOFILE="$(cat /proc/sys/fs/nr_open)" -M "morv-boot-$$" \
  >"$work/boot.log" 2>&1 || boot_rc=$?

# The system calls the kernel's audit lines name for morv since the boot (denied or logged).
audit_calls() {
  local table=/usr/include/x86_64-linux-gnu/asm/unistd_64.h nr count
  dmesg 2>/dev/null |
    sed -n 's/^\[ *\([0-9.]*\)\] audit: type=1326 .*exe="\/usr\/bin\/morv".* syscall=\([0-9]*\) .*/\1 \2/p' |
    awk -v since="$started" '$1 >= since {print $2}' | sort -n | uniq -c | while read -r count nr; do
    echo "system call $nr ($(awk -v nr="$nr" '$1 == "#define" && $3 == nr {sub("__NR_", "", $2); print $2}' \
      "$table" 2>/dev/null)), $count times"
  done
}
results=$run/results
if [[ ! -f $results ]]; then
  tail -n 40 "$work/boot.log"
  fail "the checks did not run (systemd-nspawn exited with $boot_rc)"
fi
cat "$results"
if grep -q '^FAIL' "$results" || ! grep -qx "done" "$results"; then
  echo "--- the kernel's audit records of morv:"
  audit_calls
  [[ $boot_rc == 0 ]] || { echo "--- the boot:"; tail -n 40 "$work/boot.log"; }
  fail "the booted unit"
fi
[[ $boot_rc == 0 ]] || { tail -n 40 "$work/boot.log"; fail "systemd-nspawn exited with $boot_rc"; }
echo "ok: $(basename "$deb") boots as a unit that serves, restarts and stops as designed"
