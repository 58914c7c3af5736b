"""Which CPUs the servers and the clients run on."""

def placement(cpus, n, close=False):
    """The server's `n` CPUs and the client's: wrk needs more CPU than a fast server to keep it
    busy, and more again to open a connection for every request, whose set-up and tear-down
    cost the client's CPUs about as much as the server's."""
    return cpus[:n], cpus[n:][:max(4, (3 if close else 2) * n)]


def cpu_sysfs(cpu, name):
    try:
        with open(f"/sys/devices/system/cpu/cpu{cpu}/{name}") as f:
            return f.read().strip()
    except OSError:
        return None


def cpu_kind(cpu):
    """What tells cores apart: the hybrid core type, the scheduler's capacity and the highest
    frequency, each where the kernel gives it."""
    core_type = None
    for kind in ("cpu_core", "cpu_atom"):
        try:
            with open(f"/sys/devices/{kind}/cpus") as f:
                if cpu in parse_cpu_list(f.read()):
                    core_type = kind
        except OSError:
            pass
    return (core_type, cpu_sysfs(cpu, "cpu_capacity"),
            cpu_sysfs(cpu, "cpufreq/cpuinfo_max_freq"))


def parse_cpu_list(text):
    cpus = set()
    for part in text.strip().split(","):
        if part:
            a, _, b = part.partition("-")
            cpus.update(range(int(a), int(b or a) + 1))
    return cpus


def cpu_siblings(cpu):
    text = (cpu_sysfs(cpu, "topology/core_cpus_list")
            or cpu_sysfs(cpu, "topology/thread_siblings_list"))
    return parse_cpu_list(text) if text else {cpu}


def paired_placement(cpus, n):
    """Two sides of the paired test, each (server CPUs, client CPUs): the servers' 2n CPUs of one
    kind, each on a physical core of its own whose other hardware threads are left idle, and
    the clients' CPUs dealt out in turn from the rest, up to max(4, 2n) a side as in
    placement(). None if a side would get fewer client CPUs than n."""
    kinds = {}
    for c in cpus:
        kinds.setdefault(cpu_kind(c), []).append(c)
    for group in sorted(kinds.values(), key=len, reverse=True):
        chosen, taken = [], set()
        for c in group:
            if c not in taken and len(chosen) < 2 * n:
                chosen.append(c)
                taken |= cpu_siblings(c) | {c}
        if len(chosen) == 2 * n:
            break
    else:
        return None
    rest = [c for c in cpus if c not in taken]
    k = min(max(4, 2 * n), len(rest) // 2)
    if k < n:
        return None
    return (chosen[:n], rest[0::2][:k]), (chosen[n:], rest[1::2][:k])
