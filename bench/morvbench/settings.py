"""The benchmark's settings, from the environment, and the servers and cases they choose."""

import os


HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
ROOT = os.path.dirname(HERE)
MORV = (os.path.abspath(os.environ["BENCH_MORV"]) if os.environ.get("BENCH_MORV")
        else os.path.join(ROOT, "build", "release", "morv"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DURATION = int(os.environ.get("BENCH_DURATION", "5"))
IDLE = int(os.environ.get("BENCH_IDLE", "10000"))
HELD = int(os.environ.get("BENCH_IDLE_HELD", "19000"))
HELD_CONNS = 64  # wrk's connections in the idle test
# Connections every server is configured to take at once, and descriptors for them. nginx
# closes idle keep-alive connections once under a sixteenth of its worker_connections are free.
ROOM = max(IDLE, HELD) * 9 // 8 + 1024
NOFILE = ROOM + 1024
STARTS = int(os.environ.get("BENCH_STARTS", "20"))
OUT = os.environ.get("BENCH_OUT", os.path.join(HERE, "results"))
BASELINE = os.environ.get("BENCH_BASELINE") and os.path.abspath(os.environ["BENCH_BASELINE"])
TESTS_KNOWN = ["load", "syscalls", "memory", "startup", "busy", "idle", "paired", "instructions",
               "wakes"]
# The server the paired test loads beside morv: another build of it, or the floor.
PAIRED_PARTNERS = ["morv-baseline", "floor"]
PAIRED_WITH = os.environ.get("BENCH_PAIRED_WITH", "morv-baseline")
TESTS = os.environ.get("BENCH_TESTS", ",".join(
    t for t in TESTS_KNOWN if t != "paired" or BASELINE or PAIRED_WITH != "morv-baseline")
).split(",")
PAIRED_CORES = [int(x) for x in os.environ.get("BENCH_PAIRED_CORES", "1,4").split(",") if x]
BUSY_CONNS = int(os.environ.get("BENCH_BUSY_CONNS", "64"))
FRESH_CONNS = int(os.environ.get("BENCH_FRESH_CONNS", "4"))
SPIN = [int(x) for x in os.environ.get("BENCH_SPIN", "0,3").split(",") if x]
BUSY_CORES = 4
CLEAN = float(os.environ.get("BENCH_CLEAN", "0.05"))
INSTR_REQUESTS = [int(x) for x in os.environ.get("BENCH_INSTR_REQUESTS", "2000,12000").split(",")]
INSTR_CONNS = int(os.environ.get("BENCH_INSTR_CONNS", "64"))
INSTR_TOP = int(os.environ.get("BENCH_INSTR_TOP", "15"))
WAKES_CONNS = int(os.environ.get("BENCH_WAKES_CONNS", "1000"))
WAKES_WARMUP = 20  # connections before the count
# morv-baseline has morv's fixed port too, in a network namespace of its own.
PORTS = {"morv": 8080, "floor": 8083, "nginx": 8081, "h2o": 8082, "morv-baseline": 8080}
KNOWN = ["morv", "floor", "nginx", "h2o"] + (["morv-baseline"] if BASELINE else [])
WANTED = os.environ.get("BENCH_SERVERS", ",".join(KNOWN)).split(",")
SERVERS = ["morv"] + [s for s in KNOWN[1:] if s in WANTED]
OTHERS = SERVERS[1:]  # what morv's figures are divided by, each in a column of its own
SHORT = {"morv-baseline": "baseline"}
COLORS = {"morv": "#d95f02", "floor": "#666666", "nginx": "#1b9e77", "h2o": "#7570b3",
          "morv-baseline": "#e6ab02"}
# The servers whose system calls are counted, on these cases.
SYSCALL_SERVERS = [s for s in ("morv", "floor", "morv-baseline") if s in SERVERS]
SYSCALL_CASES = [("keepalive", 1, 64, "/"), ("close", 1, 64, "/"), ("keepalive", 4, 64, "/")]
CORES = [1, 4]  # keep-alive
CLOSE_CORES = [1, 2, 4]  # a new connection per request
CONNECTIONS = [64, 256]
PATHS = ["/", "/check"]
CLOSE_CONNECTIONS = 64
WAKES_SERVERS = [s for s in ("morv", "morv-baseline", "floor") if s in SERVERS]
# What the wakes test counts, by perf event: the figure each adds to. An old build may accept
# with accept, a new one with accept4.
WAKE_EVENTS = {"syscalls:sys_enter_accept4": "accept", "syscalls:sys_enter_accept": "accept",
               "syscalls:sys_exit_epoll_wait": "epoll_wait", "context-switches": "switches",
               "raw_syscalls:sys_enter": "syscalls"}
WAKE_FIGURES = {"accept": "accept calls", "epoll_wait": "epoll_wait returns",
                "switches": "context switches", "syscalls": "system calls"}
TOOLS = {  # command: Debian package
    "cmake": "cmake", "ninja": "ninja-build", "g++": "g++", "nginx": "nginx", "h2o": "h2o",
    "wrk": "wrk", "gnuplot": "gnuplot-nox", "taskset": "util-linux", "ip": "iproute2",
}
