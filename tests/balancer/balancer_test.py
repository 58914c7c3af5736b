"""Three morv hosts behind a load balancer of the README, under a load of GETs over keep-alive
connections: one host killed and started again, then every host restarted in turn.

Usage: balancer_test.py <morv> <README.md> <haproxy|nginx>

It needs root, and runs in a network namespace of its own (it enters one through unshare), where
the balancer listens on its port 443 with the README's configuration (the hosts' addresses and
the certificate moved to the test's). Each host is the built morv in a network namespace of its
own, joined to the balancer's by a bridge, at an address of 198.18.0.0/15 that exists only there.
Every process it starts ends with it, however it ends, and the namespaces with them. Where no
network namespace can be made it is skipped, with exit status 77.
"""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import recipes  # noqa: E402
from recipes import stop, wait_for_port  # noqa: E402

README_SECTION = "More than one machine"
SKIPPED = 77
IN_OWN_NAMESPACE = "MORV_BALANCER_TEST_NAMESPACE"

HOSTS = 3
README_ADDRESS = "192.0.2.1{}"  # the README's hosts, 1 to 3
HOST_ADDRESS = "198.18.0.1{}"
BRIDGE_ADDRESS = "198.18.0.1"
MORV_PORT = 8080
BALANCER = ("127.0.0.1", 443)

CLIENTS = 16  # keep-alive connections, within the keep-alive nginx keeps to the hosts
PATHS = ("/", "/check")
MAX_REQUESTS_PER_CLIENT = 200_000
ANSWER_TIMEOUT_S = 10
KILL_AT_S = 3.0
RESTART_AT_S = 6.0
SETTLE_S = 2.0  # load after the last host is back, for its share
BACK_DEADLINE_S = 10.0
LOAD_DEADLINE_S = 60.0
# HAProxy: two failed checks 200 ms apart; nginx: the first failed request.
LEAVE_WITHIN_S = 1.0
# HAProxy: two passed checks 200 ms apart; nginx: its fail_timeout, counted in whole seconds.
BACK_WITHIN_S = {"haproxy": 1.0, "nginx": 2.5}
NGINX_FAIL_TIMEOUT_S = 1.0
FAIR_SHARE = 0.2  # of a window's answers, for each host; round robin gives a third

# What the balancer writes into an answer itself, besides the Date: nginx names itself and says
# the connection is kept.
OWN_FIELDS = {"haproxy": set(), "nginx": {"server", "connection"}}

balancer_name = ""
morv_binary = ""
readme_path = ""


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def ends_with_test(argv, signal="KILL"):
    """`argv` run so that it gets `signal` when the test ends, however the test ends. Processes
    are started from the main thread only: the signal comes when the thread that started the
    process ends."""
    return ["setpriv", "--pdeathsig", signal, *argv]


class Network:
    """A bridge in this namespace, and a namespace for each host joined to it, each held by a
    sleeping process; they vanish with the processes."""

    def __init__(self):
        run("ip", "link", "set", "lo", "up")
        run("ip", "link", "add", "morv-br", "type", "bridge")
        run("ip", "addr", "add", BRIDGE_ADDRESS + "/24", "dev", "morv-br")
        run("ip", "link", "set", "morv-br", "up")
        self.holders = []
        own = os.readlink("/proc/self/ns/net")
        for i in range(1, HOSTS + 1):
            holder = subprocess.Popen(ends_with_test(["unshare", "--net", "sleep", "3600"]))
            self.holders.append(holder)
            ns = f"/proc/{holder.pid}/ns/net"
            deadline = time.monotonic() + recipes.START_DEADLINE_S
            while os.readlink(ns) == own:
                if time.monotonic() > deadline or holder.poll() is not None:
                    raise AssertionError("no network namespace for a host")
                time.sleep(0.01)
            run("ip", "link", "add", f"morv-h{i}", "type", "veth", "peer", "name", "eth0",
                "netns", str(holder.pid))
            run("ip", "link", "set", f"morv-h{i}", "master", "morv-br", "up")
            inside = ["nsenter", "--net=" + ns]
            run(*inside, "ip", "addr", "add", HOST_ADDRESS.format(i) + "/24", "dev", "eth0")
            run(*inside, "ip", "link", "set", "eth0", "up")
            run(*inside, "ip", "link", "set", "lo", "up")

    def inside(self, i, argv):
        return ["nsenter", f"--net=/proc/{self.holders[i - 1].pid}/ns/net", *argv]

    def accepted(self, i):
        """How many TCP connections were accepted in host i's namespace so far."""
        with open(f"/proc/{self.holders[i - 1].pid}/net/snmp") as f:
            names, values = [line.split() for line in f if line.startswith("Tcp:")]
        return int(values[names.index("PassiveOpens")])

    def close(self):
        for holder in self.holders:
            holder.kill()
            holder.wait()


class Host:
    """morv on one host, started and ended at the test's will."""

    def __init__(self, network, i, d):
        self.network, self.i, self.dir = network, i, d
        self.address = HOST_ADDRESS.format(i)
        self.process = None

    def start(self):
        """Starts morv; returns the time at which it listens."""
        with open(os.path.join(self.dir, f"morv{self.i}.log"), "ab") as log:
            self.process = subprocess.Popen(
                ends_with_test(self.network.inside(self.i, [morv_binary, "shared.txt"])),
                cwd=self.dir, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        wait_for_port((self.address, MORV_PORT), self.process, f"morv{self.i}")
        return time.time()

    def end(self, signal):
        self.process.send_signal(signal)
        self.process.wait()

    def running(self):
        return self.process is not None and self.process.poll() is None


def fetch_direct(address, path):
    """morv's own answer to a GET of `path`, asked of it directly."""
    with socket.create_connection((address, MORV_PORT), timeout=ANSWER_TIMEOUT_S) as s:
        s.sendall(request(path))
        return read_answer(s.makefile("rb"))


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: morv.example.org\r\n\r\n".encode()


def read_answer(f):
    """One answer from `f`, as (status line, [(field name in lower case, value)], body); raises
    EOFError if the connection ends before it is whole."""
    lines = []
    while True:
        line = f.readline(65536)
        if not line.endswith(b"\r\n"):
            raise EOFError(f"the connection ended in the head, after {lines + [line]!r:.200}")
        if line == b"\r\n":
            break
        lines.append(line[:-2].decode("latin-1"))
    status, fields = lines[0], []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.append((name.strip().lower(), value.strip()))
    length = int(dict(fields).get("content-length", "0"))
    body = f.read(length)
    if len(body) != length:
        raise EOFError(f"the connection ended after {len(body)} of {length} bytes of a body")
    return status, fields, body


class Expected:
    """morv's answers, against which each answer through the balancer is held: the same status
    line, fields and body, byte for byte, but the Date's value and the fields that the balancer
    adds; field names are compared in lower case, as HAProxy writes them."""

    DATE = re.compile(r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")

    def __init__(self, address, own_fields):
        self.own = own_fields | {"date"}
        self.answers = {}
        for path in PATHS:
            status, fields, body = fetch_direct(address, path)
            assert [n for n, _ in fields].count("date") == 1, fields
            self.answers[path] = (status, [f for f in fields if f[0] != "date"], body)

    def fault(self, path, answer):
        """What is wrong with `answer` to a GET of `path`, or None."""
        status, fields, body = answer
        dates = [v for n, v in fields if n == "date"]
        got = (status, [f for f in fields if f[0] not in self.own], body)
        if got != self.answers[path]:
            return f"{path} answered {got!r:.300}, morv's is {self.answers[path]!r:.300}"
        if len(dates) != 1 or not self.DATE.fullmatch(dates[0]):
            return f"{path} answered with Date fields {dates}"
        return None


class Load:
    """CLIENTS keep-alive connections to the balancer over TLS, each sending GETs of `/` and
    `/check` in turn, one at a time, until stopped, MAX_REQUESTS_PER_CLIENT or LOAD_DEADLINE_S.
    A failure is any request that gets no answer, or one that is not morv's; the first few of
    each client are kept."""

    def __init__(self, expected):
        self.expected = expected
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.sent = 0
        self.failed = 0
        self.failures = []
        self.deadline = time.monotonic() + LOAD_DEADLINE_S
        self.started = time.time()
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(CLIENTS)]
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()
        return self.sent, self.failed, self.failures

    def connect(self):
        raw = socket.create_connection(BALANCER, timeout=ANSWER_TIMEOUT_S)
        s = self.context.wrap_socket(raw, server_hostname="morv.example.org")
        return s, s.makefile("rb")

    def client(self):
        sent, failed, failures, conn = 0, 0, [], None
        while (not self.stopping.is_set() and sent < MAX_REQUESTS_PER_CLIENT
               and time.monotonic() < self.deadline):
            path = PATHS[sent % len(PATHS)]
            sent += 1
            try:
                if conn is None:
                    conn = self.connect()
                conn[0].sendall(request(path))
                answer = read_answer(conn[1])
                fault = self.expected.fault(path, answer)
                if dict(answer[1]).get("connection", "").lower() == "close":
                    conn = close(conn)
            except (OSError, EOFError, ValueError) as e:
                fault = f"{path}: {type(e).__name__}: {e}"
                conn = close(conn)
            if fault:
                failed += 1
                if len(failures) < 10:
                    failures.append(f"{time.time():.3f} {fault}")
        close(conn)
        with self.lock:
            self.sent += sent
            self.failed += failed
            self.failures += failures


def close(conn):
    if conn is not None:
        conn[1].close()
        conn[0].close()
    return None


class Entry:
    """One request as the balancer logged it: when it ended, the hosts tried in turn (the last
    answered), and the number of times it was sent again."""

    def __init__(self, at, hosts, retries):
        self.at, self.hosts, self.retries = at, hosts, retries


class AccessLog:
    """Follows the balancer's log of requests as it grows."""

    def __init__(self, path, parse):
        self.path, self.parse = path, parse
        self.entries = []
        self.offset = 0

    def read(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].decode("latin-1").splitlines():
            entry = self.parse(line)
            if entry:
                self.entries.append(entry)
        return self.entries

    def since(self, t):
        return [e for e in self.read() if e.at >= t]


class Balancer:
    """The balancer with the README's configuration, and what it tells of the hosts."""

    def __init__(self, d):
        self.dir = d
        self.hosts_by_address = {HOST_ADDRESS.format(i): i for i in range(1, HOSTS + 1)}
        config = recipes.with_certificate(recipes.readme_block(readme_path, README_SECTION,
                                                               self.lang), d)
        for i in range(1, HOSTS + 1):
            config = config.replace(README_ADDRESS.format(i) + ":", HOST_ADDRESS.format(i) + ":")
        argv = ends_with_test(self.command(config), self.end_signal)
        self.output = open(os.path.join(d, "balancer.log"), "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        wait_for_port(BALANCER, self.process, balancer_name)

    def close(self):
        stop(self.process)
        self.output.close()

    def running(self):
        return self.process.poll() is None

    def output_tail(self):
        with open(os.path.join(self.dir, "balancer.log"), "rb") as f:
            return f.read()[-2000:].decode(errors="replace")


class HAProxy(Balancer):
    lang = "haproxy"
    end_signal = "KILL"  # one process

    def command(self, config):
        self.socket = os.path.join(self.dir, "admin.sock")
        path = os.path.join(self.dir, "haproxy.cfg")
        with open(path, "w") as f:
            f.write(recipes.haproxy_config(
                config,
                global_lines=[f"stats socket {self.socket} level admin",
                              "log stdout format raw local0"],
                defaults_lines=["log global", 'log-format "%[date(0,ms)] %s %rc"']))
        self.log = AccessLog(os.path.join(self.dir, "balancer.log"), self.parse)
        return ["haproxy", "-db", "-f", path]

    def parse(self, line):
        m = re.fullmatch(r"(\d{13}) morv(\d) \+?(\d+)", line)
        if not m:
            return None
        # HAProxy names only the host that answered; those it tried before are not logged.
        return Entry(int(m.group(1)) / 1000, [int(m.group(2))], int(m.group(3)))

    def api(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(ANSWER_TIMEOUT_S)
            s.connect(self.socket)
            s.sendall(command.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def stats(self, kind):
        """The rows of the runtime API's statistics for `kind` (2 the backend, 4 the hosts),
        each as a dict by column name."""
        lines = self.api(f"show stat -1 {kind} -1").splitlines()
        names = lines[0].lstrip("# ").split(",")
        return [dict(zip(names, line.split(","))) for line in lines[1:] if line]

    def states(self):
        """Each host's status (UP, DOWN, DRAIN, and passing ones like 'DOWN 1/2')."""
        return {int(row["svname"][4:]): row["status"] for row in self.stats(4)
                if row["svname"].startswith("morv")}

    def counters(self):
        # Its threads write the log by turns, and drop a line rather than wait for their turn.
        dropped = re.search(r"^DroppedLogs: (\d+)$", self.api("show info"), re.M)
        backend = next(row for row in self.stats(2) if row["pxname"] == "morv")
        return {"dropped": int(dropped.group(1)), "retries": int(backend["wretr"]),
                "redispatches": int(backend["wredis"])}


class Nginx(Balancer):
    lang = "nginx"
    end_signal = "TERM"  # so that its master ends its workers

    def command(self, config):
        site = os.path.join(self.dir, "morv.conf")
        with open(site, "w") as f:
            f.write(config)
        log = os.path.join(self.dir, "access.log")
        self.log = AccessLog(log, self.parse)
        return recipes.nginx_command(self.dir, site, http_lines=[
            "log_format balancer '$msec \"$upstream_addr\"';",
            f"access_log {log} balancer;"])

    def parse(self, line):
        m = re.fullmatch(r'(\d+\.\d{3}) "([^"]*)"', line)
        if not m:
            return None
        tried = [self.hosts_by_address.get(a.strip().rsplit(":", 1)[0], 0)
                 for a in m.group(2).split(",")]
        return Entry(float(m.group(1)), tried, len(tried) - 1)

    def counters(self):
        return {"dropped": 0}


class Watch(threading.Thread):
    """Polls HAProxy's runtime API for the hosts' states, noting when each changed."""

    def __init__(self, haproxy):
        super().__init__(daemon=True)
        self.haproxy = haproxy
        self.changes = []  # (time, host, new status)
        self.stopping = threading.Event()
        self.start()

    def run(self):
        last = {}
        while not self.stopping.is_set():
            now, states = time.time(), self.haproxy.states()
            for host, status in states.items():
                if last.get(host) != status:
                    self.changes.append((now, host, status))
            last = states
            time.sleep(0.01)

    def first(self, host, status, after):
        for t, h, s in self.changes:
            if h == host and s == status and t >= after:
                return t
        return None

    def stop(self):
        self.stopping.set()
        self.join()


class BalancerTest(unittest.TestCase):
    """The network, three hosts and the balancer, for both tests."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morv-balancer-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        with open(os.path.join(cls.dir, "shared.txt"), "w") as f:
            f.write("shared\n")
        cls.network = Network()
        cls.addClassCleanup(cls.network.close)
        cls.hosts = {i: Host(cls.network, i, cls.dir) for i in range(1, HOSTS + 1)}
        for host in cls.hosts.values():
            cls.addClassCleanup(lambda h=host: h.running() and stop(h.process))
            host.start()
        cls.expected = Expected(HOST_ADDRESS.format(1), OWN_FIELDS[balancer_name])
        cls.balancer = {"haproxy": HAProxy, "nginx": Nginx}[balancer_name](cls.dir)
        cls.addClassCleanup(cls.balancer.close)

    def setUp(self):
        # Every host serves before a test begins: a GET through the balancer reaches each.
        for host in self.hosts.values():
            if not host.running():
                host.start()
        deadline = time.monotonic() + BACK_DEADLINE_S
        while True:
            t = time.time()
            for path in PATHS * HOSTS * 2:
                self.get_through_balancer(path)
            served = {e.hosts[-1] for e in self.balancer.log.since(t)}
            if served == set(self.hosts):
                return
            self.assertLess(time.monotonic(), deadline, f"only hosts {served} serve")
            time.sleep(0.1)

    def tearDown(self):
        self.assertTrue(self.balancer.running(),
                        f"{balancer_name} ended: {self.balancer.output_tail()}")

    def get_through_balancer(self, path):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(BALANCER, timeout=ANSWER_TIMEOUT_S) as raw:
            with ctx.wrap_socket(raw) as s:
                s.sendall(request(path))
                self.assertIsNone(self.expected.fault(path, read_answer(s.makefile("rb"))))

    def wait_back(self, host, listening, watch):
        """When the balancer took `host` back after it listened again: HAProxy's checks found
        it up; nginx sent it a request that it answered."""
        deadline = time.monotonic() + BACK_DEADLINE_S
        while time.monotonic() < deadline:
            if watch:
                back = watch.first(host, "UP", listening)
            else:
                back = next((e.at for e in self.balancer.log.since(listening)
                             if e.hosts[-1] == host), None)
            if back:
                return back
            time.sleep(0.01)
        self.fail(f"morv{host} not taken back within {BACK_DEADLINE_S} s of listening again")

    def start_load(self):
        self.counted = self.balancer.counters()
        return Load(self.expected)

    def finish(self, load, watch):
        """Stops the load and the watch; checks that no request failed, and that the log holds
        each request once, but those the balancer said it dropped. Returns the requests sent,
        those logged, and what the balancer counted meanwhile."""
        sent, failed, failures = load.stop()
        if watch:
            watch.stop()
        self.assertEqual(failures[:10], [], f"{failed} of {sent} requests failed")
        # The balancer logs a request as it ends, which may be just after the client has read
        # its answer.
        deadline = time.monotonic() + 2
        while True:
            logged = self.balancer.log.since(load.started)
            counted = {k: v - self.counted[k] for k, v in self.balancer.counters().items()}
            if len(logged) + counted["dropped"] >= sent or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(len(logged) + counted["dropped"], sent,
                         "requests logged by the balancer or dropped from its log, and sent")
        return sent, logged, counted

    def assert_shares(self, entries, what):
        served = {h: sum(1 for e in entries if e.hosts[-1] == h) for h in self.hosts}
        for host, n in served.items():
            self.assertGreaterEqual(n, FAIR_SHARE * len(entries),
                                    f"morv{host} answered {n} of {len(entries)} requests {what}")
        return served

    def test_a_host_killed_and_started_again(self):
        victim = 2
        watch = Watch(self.balancer) if balancer_name == "haproxy" else None
        accepted = {i: self.network.accepted(i) for i in self.hosts}
        load = self.start_load()
        start = load.started
        time.sleep(max(0, start + KILL_AT_S - time.time()))
        accepted = {i: self.network.accepted(i) - n for i, n in accepted.items()}
        killed = time.time()
        self.hosts[victim].end(9)
        time.sleep(max(0, start + RESTART_AT_S - time.time()))
        listening = self.hosts[victim].start()
        back = self.wait_back(victim, listening, watch)
        time.sleep(SETTLE_S)
        sent, logged, counted = self.finish(load, watch)

        if watch:
            out = watch.first(victim, "DOWN", killed)
            self.assertIsNotNone(out, f"morv{victim} never left rotation: {watch.changes}")
            left = f"left rotation {out - killed:.2f} s after the kill"
        else:
            # nginx takes a host out at its first failed request: the requests then in flight
            # on it fail together. Then it tries the host with one request a fail_timeout.
            tries = sorted(e.at for e in logged if victim in e.hosts[:-1])
            self.assertTrue(tries, f"no request was sent again after morv{victim} was killed")
            gap = next((n for n in range(1, len(tries)) if tries[n] - tries[n - 1] > 0.5),
                       len(tries))
            out, probes = tries[gap - 1], len(tries) - gap
            left = (f"was tried {gap} times within {out - killed:.3f} s of the kill, then "
                    f"{probes} times alone while it was down")
            self.assertLessEqual(probes, (listening - killed) / NGINX_FAIL_TIMEOUT_S + 1, left)
        self.assertLess(out - killed, LEAVE_WITHIN_S, left)
        came = back - listening
        print(f"\n{balancer_name}, a host killed under load: {sent} requests sent, 0 failed, "
              f"{retried_figures(logged, counted)}; the killed host {left}, and was back "
              f"{came:.2f} s after it listened again", file=sys.stderr)
        self.assertLess(came, BACK_WITHIN_S[balancer_name], "back after listening again")
        before = self.assert_shares([e for e in logged if e.at < killed], "before the kill")
        after = self.assert_shares([e for e in logged if e.at > back], "after it came back")
        print(f"  answers by host before the kill {before}, after it came back {after}; "
              f"connections accepted by host before the kill {accepted}", file=sys.stderr)
        # The balancer keeps its connections to the hosts: each carries many requests.
        for i, n in accepted.items():
            self.assertLess(n, before[i] / 10, f"morv{i}: connections accepted, and answers")

    def test_every_host_restarted_in_turn(self):
        watch = Watch(self.balancer) if balancer_name == "haproxy" else None
        drain, ready = drain_steps() if watch else (None, None)
        load = self.start_load()
        time.sleep(1)
        restarted = {}
        for i, host in self.hosts.items():
            if drain:
                sh(drain, i, self.balancer.socket)
            # As a package upgrade does it: the service stopped (morv ends at the signal), and
            # started again.
            host.end(15)
            listening = host.start()
            if ready:
                sh(ready, i, self.balancer.socket)
            restarted[i] = self.wait_back(i, listening, watch)
            time.sleep(0.5)
        time.sleep(0.5)
        sent, logged, counted = self.finish(load, watch)
        print(f"\n{balancer_name}, every host restarted in turn under load: {sent} requests "
              f"sent, 0 failed, {retried_figures(logged, counted)}", file=sys.stderr)
        if drain:
            # A drained host holds no request when it stops, so none is sent again.
            self.assertEqual((counted["retries"], counted["redispatches"]), (0, 0),
                             "requests sent again though each host was drained")
        for i, back in restarted.items():
            self.assertTrue(any(e.hosts[-1] == i for e in logged if e.at > back),
                            f"morv{i} answered nothing after its restart")


def retried_figures(logged, counted):
    retried = sum(1 for e in logged if e.retries)
    out = f"{retried} sent again to another host"
    if "retries" in counted:
        out += (f" (HAProxy counted {counted['retries']} retries and {counted['redispatches']} "
                f"redispatches, and dropped {counted['dropped']} lines of its log)")
    return out


def drain_steps():
    """The README's drain of a host, as two scripts: what comes before the restart, and after."""
    block = recipes.readme_block(readme_path, README_SECTION, "sh")
    lines = block.splitlines()
    restart = next(n for n, line in enumerate(lines) if "systemctl restart morv" in line)
    return "\n".join(lines[:restart]), "\n".join(lines[restart + 1:])


def sh(script, host, socket_path):
    """Runs a step of the README's drain for `host`, against the test's runtime API."""
    script = script.replace("/run/haproxy/admin.sock", socket_path)
    script = script.replace("morv1", f"morv{host}")
    subprocess.run(ends_with_test(["sh", "-e", "-c", script]), check=True, capture_output=True,
                   timeout=BACK_DEADLINE_S)


def main():
    global balancer_name, morv_binary, readme_path
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    morv_binary, readme_path, balancer_name = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    if IN_OWN_NAMESPACE not in os.environ:
        if os.geteuid() != 0:
            print("skipped: making network namespaces needs root")
            sys.exit(SKIPPED)
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True)
        if probe.returncode != 0:
            print(f"skipped: no network namespace can be made here: {probe.stderr.strip()}")
            sys.exit(SKIPPED)
        os.environ[IN_OWN_NAMESPACE] = "1"
        os.execvp("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(BalancerTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
