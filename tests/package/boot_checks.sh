#!/bin/bash
# Runs inside the booted container (boot_deb.sh), as a oneshot unit ordered after morv.service
# with the package installed and the unit enabled: checks the unit as systemd runs it, and
# writes a line a check to /results, then "done". The container powers off when it ends.
set -uo pipefail
exec >/results 2>&1

unit=morv.service
url=http://127.0.0.1:8080
failed=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAIL: $*"
  failed=1
}
# Retries a command for up to five seconds.
wait_for() {
  local i
  for ((i = 0; i < 50; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
prop() { systemctl show -P "$1" "$unit"; }
main_pid() { prop MainPID; }
status_field() { sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"; }
refused() { ! curl -s -o /dev/null --max-time 2 "$url/check"; }

# The share page and its type, and /check: 200 with an empty body.
serves() {
  local page check
  page=$(curl -sS --max-time 5 -o /tmp/page -w '%{http_code} %{content_type}' "$url/" 2>&1)
  check=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code} %{size_download}' "$url/check" 2>&1)
  if [[ $page == "200 text/html; charset=utf-8" && $check == "200 0" ]] &&
    grep -q '<title>Morv v</title>' /tmp/page; then
    return 0
  fi
  echo "GET / answered \"$page\", GET /check \"$check\""
  return 1
}
running() { [[ $(prop ActiveState) == active && $(main_pid) != 0 ]] && serves >/dev/null; }
# Running again, with a main process other than $1.
replaced() { [[ $(main_pid) != "$1" ]] && running; }

cpu_count() {
  local n=0 part parts
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# One event loop a CPU the unit may use, the main thread's among them, and none of them kept
# to a CPU of its own: each thread may run on every CPU the unit may.
threads_as_designed() {
  local pid=$1 allowed task tasks pinned=()
  allowed=$(prop CPUAffinity)
  [[ -n $allowed ]] || allowed=$(status_field 1 Cpus_allowed_list)
  tasks=(/proc/"$pid"/task/*)
  for task in "${tasks[@]}"; do
    [[ $(status_field "$pid/task/${task##*/}" Cpus_allowed_list) == "$allowed" ]] ||
      pinned+=("${task##*/}:$(status_field "$pid/task/${task##*/}" Cpus_allowed_list)")
  done
  [[ ${#tasks[@]} -eq $(cpu_count "$allowed") && ${#pinned[@]} -eq 0 ]] && return 0
  echo "${#tasks[@]} threads for $(cpu_count "$allowed") CPUs ($allowed);" \
    "threads on other CPUs: ${pinned[*]:-none}"
  return 1
}

# What the documents say of the sandbox, read from the running process: a dynamic user, no
# capabilities, no new privileges, a system-call filter, a read-only system, no home, its own
# /tmp.
sandboxed() {
  local pid=$1 uid field dir problems=()
  for uid in $(status_field "$pid" Uid); do
    ((uid >= 61184 && uid <= 65519)) || problems+=("uid $uid is not a dynamic one")
  done
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    [[ $(status_field "$pid" $field) == 0000000000000000 ]] ||
      problems+=("$field $(status_field "$pid" $field)")
  done
  [[ $(status_field "$pid" NoNewPrivs) == 1 ]] || problems+=("NoNewPrivs is not set")
  [[ $(status_field "$pid" Seccomp) == 2 ]] || problems+=("no system-call filter")
  [[ $(findmnt -N "$pid" -no OPTIONS /) == ro,* ]] || problems+=("/ is not read-only")
  for dir in /home /root; do
    [[ $(findmnt -N "$pid" -no SOURCE "$dir") == *inaccessible* ]] ||
      problems+=("$dir is within reach")
  done
  [[ $(findmnt -N "$pid" -no SOURCE /tmp) =~ /systemd-private-[^/]*-$unit- ]] ||
    problems+=("/tmp is not its own: $(findmnt -N "$pid" -no SOURCE /tmp)")
  [[ ${#problems[@]} -eq 0 ]] && return 0
  printf '%s; ' "${problems[@]}"
  echo
  return 1
}

# --- As booted: the enabled unit started at boot.
[[ $(systemctl is-enabled "$unit") == enabled ]] || fail "$unit is not enabled"
if wait_for running; then
  ok "$unit started at boot and serves"
else
  fail "$unit at boot: $(prop ActiveState), $(serves)"
fi
pid=$(main_pid)

# The unit's limit, or the most the manager may give where that is less (in a container that
# may not raise its own).
nofile() { awk '/^Max open files/ {print $4, $5}' "/proc/$1/limits"; }
read -r soft hard < <(nofile "$pid")
read -r _ ceiling < <(nofile 1)
want=$(prop LimitNOFILE)
((ceiling < want)) && want=$ceiling
if [[ $soft == "$hard" && $hard == "$want" ]]; then
  ok "descriptor limit: soft = hard = $want (the unit's $(prop LimitNOFILE), PID 1's $ceiling)"
else
  fail "descriptor limit: soft $soft, hard $hard, want $want"
fi

# More idle clients than the default soft limit of 1024 would let in: each sends a request and
# keeps its connection, the server holds them all, and a fresh client is still answered.
idle_clients() {
  local n=1100 fds=() fd k fresh held
  ulimit -n $((n + 64)) || return 1
  for ((k = 0; k < n; k++)); do
    exec {fd}<>/dev/tcp/127.0.0.1/8080 || return 1
    printf 'GET /check HTTP/1.1\r\nHost: x\r\n\r\n' >&"$fd"
    fds+=("$fd")
  done
  fresh=$(curl -sS --max-time 2 -o /dev/null -w '%{http_code}' "$url/check")
  held=$(find "/proc/$pid/fd" -mindepth 1 | wc -l)
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  echo "fresh client: $fresh, descriptors held: $held"
  [[ $fresh == 200 ]] && ((held > n))
}
if why=$(idle_clients); then
  ok "1100 idle clients kept, and a fresh one answered ($why)"
else
  fail "1100 idle clients: $why"
fi

# Threads start as the server does: give them a moment.
if wait_for threads_as_designed "$pid" >/dev/null; then
  tasks=(/proc/"$pid"/task/*)
  ok "threads: ${#tasks[@]}, one a usable CPU, none pinned"
else
  fail "threads: $(threads_as_designed "$pid")"
fi

if why=$(sandboxed "$pid"); then ok "sandbox as documented"; else fail "sandbox: $why"; fi

# --- Killed, it comes back.
kill -9 "$pid"
if ! wait_for replaced "$pid"; then
  fail "not back after kill -9: $(prop ActiveState) $(prop SubState)"
elif [[ $(prop NRestarts) != 1 ]]; then
  fail "after kill -9: $(prop NRestarts) restarts"
else
  ok "back after kill -9"
fi

# --- Stopped, it ends.
pid=$(main_pid)
systemctl stop "$unit"
if [[ $(prop ActiveState) == inactive && ! -e /proc/$pid ]] && refused; then
  ok "systemctl stop ends it"
else
  fail "after systemctl stop: $(prop ActiveState); process $pid $([[ -e /proc/$pid ]] && echo lives)"
fi

# --- Nothing it calls is denied. The filter answers a denied call with EPERM, which the server
# could take in its stride; here the same filter kills it instead, so that a denied call shows
# as a death (the kernel's audit line names the call, on the host: boot_deb.sh prints it). A
# soft descriptor limit below the hard one takes the server down the path that raises it.
dropin=/run/systemd/system/$unit.d
mkdir -p "$dropin"
printf '[Service]\nSystemCallErrorNumber=kill\nLimitNOFILE=1024:524288\n' \
  >"$dropin/zz-boot-checks.conf"
systemctl daemon-reload
systemctl start "$unit"
restarts=$(prop NRestarts)
wait_for running
pid=$(main_pid)
serves >/dev/null
curl -s -o /dev/null -o /dev/null "$url/" "$url/a/../check" # one connection, kept alive
sleep 0.5
if [[ $(main_pid) == "$pid" && $(prop NRestarts) == "$restarts" ]] && serves >/dev/null; then
  systemctl stop "$unit"
  if [[ $(prop Result) == success ]]; then
    ok "no system call denied"
  else
    fail "system calls: stopped with result $(prop Result)"
  fi
else
  fail "under a filter that kills, it did not keep serving:" \
    "$(journalctl -b -u "$unit" -o cat | grep -m1 'status=31/SYS')"
  systemctl stop "$unit"
fi
rm -r "$dropin"
systemctl daemon-reload

# --- The maintainer scripts under a running systemd: an upgrade restarts the enabled unit,
# removal stops it and makes it unknown, purging removes the link that enabled it.
systemctl start "$unit"
wait_for running
pid=$(main_pid)
DEBIAN_FRONTEND=noninteractive dpkg -i /morv.deb >/tmp/dpkg.log 2>&1 || cat /tmp/dpkg.log
if wait_for replaced "$pid"; then
  ok "upgrading restarts it"
else
  fail "after upgrading: $(prop ActiveState), main process $(main_pid) (was $pid)"
fi
pid=$(main_pid)
dpkg --remove morv >/tmp/dpkg.log 2>&1 || cat /tmp/dpkg.log
if [[ $(prop LoadState) == not-found && ! -e /proc/$pid ]] && refused; then
  ok "removing stops it"
else
  fail "after removing: $(prop LoadState) $(prop ActiveState); process $pid $([[ -e /proc/$pid ]] && echo lives)"
fi
link=/etc/systemd/system/multi-user.target.wants/$unit
[[ -L $link ]] || fail "removing took away the link that enables it, which only purging should"
dpkg --purge morv >/tmp/dpkg.log 2>&1 || cat /tmp/dpkg.log
if [[ -L $link ]]; then fail "purging left $link"; else ok "purging disables it"; fi

if ((failed)); then
  echo "--- the unit's journal"
  journalctl -b -u "$unit" --no-pager | tail -n 40
fi
echo "done"
