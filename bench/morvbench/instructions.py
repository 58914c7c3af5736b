"""Instructions per request, counted by callgrind, and where they go."""

import os
import re
import selectors
import shutil
import socket
import subprocess
import time

from .procs import fail, InNetns, log, stop_group
from .servers import answer_complete, server_argv, start_server
from .settings import INSTR_CONNS, INSTR_REQUESTS, INSTR_TOP, PATHS, PORTS, SERVERS


def send_requests(name, path, conns, total, timeout=600.0):
    """Sends exactly `total` keep-alive GETs of `path` to server `name` over `conns` connections,
    one at a time on each, every answer read to its end: unlike wrk's, the count is exact. All
    connections are open before the first request and closed after the last answer."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORTS[name]}\r\n\r\n".encode()
    left = [total // conns + (i < total % conns) for i in range(conns)]
    deadline = time.monotonic() + timeout
    sel = selectors.DefaultSelector()
    socks = []
    try:
        with InNetns(name):
            for _ in range(conns):
                s = socket.create_connection(("127.0.0.1", PORTS[name]), timeout=60)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                socks.append(s)
        pending = {}
        for i, s in enumerate(socks):
            if left[i]:
                s.setblocking(False)
                s.send(request)
                left[i] -= 1
                pending[s] = [i, b""]
                sel.register(s, selectors.EVENT_READ)
        while pending:
            if time.monotonic() > deadline:
                fail(f"{name} did not answer {total} requests to {path} in {timeout:.0f} s")
            for key, _ in sel.select(timeout=1.0):
                s = key.fileobj
                state = pending[s]
                chunk = s.recv(65536)
                if not chunk:
                    fail(f"{name} closed a keep-alive connection during the instruction count")
                state[1] += chunk
                if not answer_complete(state[1]):
                    continue
                if not state[1].startswith(b"HTTP/1.1 200"):
                    fail(f"{name} did not answer {path} with 200: {state[1][:200]!r}")
                state[1] = b""
                if left[state[0]]:
                    s.send(request)
                    left[state[0]] -= 1
                else:
                    sel.unregister(s)
                    del pending[s]
    except OSError as e:
        fail(f"the instruction count's client failed against {name}: {e}")
    finally:
        sel.close()
        for s in socks:
            s.close()


# Where the instructions of a request go: the self cost of every function, by the first of these
# that its qualified name (templates and parameters dropped) matches; a function that none
# matches falls to its object (the server's own code, libc, libstdc++ and so on).
INSTR_BUCKETS = [
    ("template parse", r"^platform::htmltemplate::.*Parse"),
    ("template escaping scan (HtmlContext)", r"^platform::htmltemplate::HtmlContext::"),
    ("template execute, escaping", r"^platform::htmltemplate::"),
    ("embedded files (embed::FileSet)", r"^platform::embed::"),
    ("handlers, router, path checks",
     r"^(handlers|app)::|^std::_Function_handler|^platform::http::(Router|IsCleanPath|CleanPath)"),
    ("head scanner", r"^platform::http::HeadScanner::"),
    ("head checks, request target",
     r"^platform::http::(JudgeHead|ParseRequestTarget)|^boost::urls::"),
    ("boost::beast parser", r"^boost::beast::http::(basic_parser|parser)::"),
    ("boost::beast fields, buffers", r"^boost::beast::"),
    ("response head, sniff, date",
     r"^platform::http::(WriteHead|DetectContentType|DateCache|ResponseWriter|\{anon\}::Append)"),
    ("coroutine bodies (the connection's)",
     r"^platform::http::connection::|\[clone \.(actor|destroy)\]"),
    ("other platform::http, errx", r"^platform::|^errx::"),
    ("boost::asio coroutine machinery", r"^boost::asio::.*(awaitable|co_spawn)"),
    ("boost::asio scheduler, reactor, sockets", r"^boost::asio::"),
    ("malloc, free, new, delete",
     r"^(malloc|free|cfree|calloc|realloc|_int_\w+|tcache\w*|__libc_(malloc|free|calloc|realloc)"
     r"|malloc_consolidate|unlink_chunk\w*|operator new|operator delete)"),
    ("std::pmr resources", r"^std::pmr::"),
    ("pthread locks", r"^_*pthread_"),
    ("libc system call wrappers",
     r"^(__libc_|__GI_+|_+)?(send|recv|sendmsg|recvmsg|sendto|recvfrom|sendfile\w*|read|write|"
     r"writev|readv|epoll_wait|epoll_pwait\w*|epoll_ctl|accept4?|close|shutdown|ioctl|fcntl\w*|"
     r"syscall|syscall_cancel\w*|clock_gettime\w*|gettimeofday|time|open\w*|fstat\w*|"
     r"statx|\w+_nocancel)$"),
    ("libc memcpy, memchr, memcmp, strlen", r"^_*(mem|str|wmem)\w*$"),
]
INSTR_BUCKET_RES = [(label, re.compile(rx)) for label, rx in INSTR_BUCKETS]


def simple_name(fn):
    """A demangled function name without its template arguments and parameters."""
    fn = fn.replace("(anonymous namespace)", "{anon}")
    for pattern, empty in ((r"<[^<>]*>", ""), (r"\([^()]*\)", "()")):
        while True:  # innermost first, each left as a mark until the outermost is gone
            shorter = re.sub(pattern, "\0", fn)
            if shorter == fn:
                break
            fn = shorter
        fn = fn.replace("\0", empty)
    return fn


dynamic_symbols = {}


def name_unnamed(fn, obj):
    """A function that its object leaves unnamed (callgrind gives its address), named after the
    nearest exported symbol before it: libstdc++'s internals, for one, sit beside their class's
    exported functions."""
    if not obj or not re.fullmatch(r"0x[0-9a-f]+", fn):
        return fn
    if obj not in dynamic_symbols:
        out = subprocess.run(["nm", "-D", "-C", "--defined-only", obj], capture_output=True,
                             text=True, timeout=60).stdout
        syms = []
        for line in out.splitlines():
            addr, kind, name = (line.split(" ", 2) + ["", ""])[:3]
            if kind in "TtWi" and re.fullmatch(r"[0-9a-f]+", addr):
                syms.append((int(addr, 16), re.sub(r"@.*$", "", name)))
        dynamic_symbols[obj] = sorted(syms)
    addr = int(fn, 16)
    before = [(a, name) for a, name in dynamic_symbols[obj] if a <= addr]
    if not before:
        return fn
    a, name = before[-1]
    return f"{name} +0x{addr - a:x} [unnamed]"


def qualified_name(fn):
    """The qualified name of a simple_name: no return type, no parameters."""
    m = re.search(r"([^\s()]+)\(", fn)
    return m.group(1) if m else fn


def instr_bucket(fn, obj, program):
    short = simple_name(fn)
    name = qualified_name(short) + (m.group(0) if (m := re.search(r" \[clone [^]]*\]$", short))
                                    else "")
    for label, rx in INSTR_BUCKET_RES:
        if rx.search(name):
            return label
    base = os.path.basename(obj or "")
    if obj and os.path.basename(program) == base:
        # A standard template made for morv's own types (a unique_ptr's deleter, say) is its code.
        if re.match(r"^(std|boost)::", name) and "platform::" in fn:
            return "other platform::http, errx"
        return "other code of the server"
    for prefix, label in (("libc.", "other libc"), ("libstdc++", "other libstdc++"),
                          ("ld-linux", "dynamic loader")):
        if base.startswith(prefix):
            return label
    return "other libraries" if base else "unknown"


def callgrind_functions(path):
    """Self cost (instructions) of every function in a callgrind output file, by function name,
    and the object of each."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", "--auto=no",
                          path], capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        fail(f"callgrind_annotate failed on {path}: {out.stderr}")
    costs, objs = {}, {}
    lines = iter(out.stdout.splitlines())
    for line in lines:  # the functions follow the header "Ir  file:function"
        if re.match(r"^\s*Ir\s+file:function", line):
            next(lines, None)
            break
    for line in lines:
        m = re.match(r"^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
        if not m:
            continue
        rest = m.group(2)
        obj = re.search(r" \[(/[^\]]*)\]$", rest)
        if obj:
            rest = rest[:obj.start()]
        fn = rest.split(":", 1)[1] if ":" in rest else rest  # file:function
        if obj:
            fn = name_unnamed(fn, obj.group(1))
        costs[fn] = costs.get(fn, 0) + int(m.group(1).replace(",", ""))
        if obj:
            objs[fn] = obj.group(1)
    return costs, objs


def callgrind_run(name, tmp, cpu, path, total):
    """Total user-space instructions of server `name` on CPU `cpu` under callgrind (every process
    it forks or executes too), from its start to its end, having answered `total` keep-alive
    requests to `path`; and the self cost of every function, with its object."""
    where = os.path.join(tmp, "callgrind", f"{name}-{path.strip('/') or 'page'}-{total}")
    os.makedirs(where)
    os.chmod(where, 0o777)  # nginx's workers drop root and write their own files
    under = ["valgrind", "--tool=callgrind", "--trace-children=yes",
             f"--callgrind-out-file={where}/callgrind.%p"]
    proc = start_server(name, tmp, [cpu], under=under, timeout=180.0)
    send_requests(name, path, INSTR_CONNS, total)
    stop_group(proc, timeout=180.0)
    insns, costs, objs = 0, {}, {}
    for f in sorted(os.listdir(where)):
        with open(os.path.join(where, f)) as data:
            for line in data:
                if line.startswith("summary:"):
                    insns += int(line.split()[1])
        c, o = callgrind_functions(os.path.join(where, f))
        for fn, x in c.items():
            costs[fn] = costs.get(fn, 0) + x
        objs.update(o)
    if not insns:
        fail(f"callgrind wrote no counts for {name} (log: {tmp}/{name}.log)")
    shutil.rmtree(where, ignore_errors=True)
    return insns, costs, objs


def count_instructions(name, tmp, cpu, path):
    """User-space instructions per keep-alive request of server `name` at `path`: the difference
    between a run of INSTR_REQUESTS[1] requests and one of INSTR_REQUESTS[0], each in a process
    of its own from start to end, over the difference in requests, so that start-up, the
    connections' set-up and tear-down and shut-down cancel out. With it the same per function
    and by bucket (INSTR_BUCKETS), and the top functions."""
    n1, n2 = INSTR_REQUESTS
    t1, c1, o1 = callgrind_run(name, tmp, cpu, path, n1)
    t2, c2, o2 = callgrind_run(name, tmp, cpu, path, n2)
    objs = {**o1, **o2}
    per_fn = {fn: (c2.get(fn, 0) - c1.get(fn, 0)) / (n2 - n1) for fn in set(c1) | set(c2)}
    program = shutil.which(server_argv(name, tmp, 1)[0])
    buckets = {}
    for fn, x in per_fn.items():
        b = instr_bucket(fn, objs.get(fn), program)
        buckets[b] = buckets.get(b, 0.0) + x
    top = sorted(per_fn.items(), key=lambda kv: -kv[1])[:INSTR_TOP]
    return {"per_request": (t2 - t1) / (n2 - n1), "totals": [t1, t2], "requests": [n1, n2],
            "buckets": buckets,
            "top": [[simple_name(fn), round(x, 1), instr_bucket(fn, objs.get(fn), program)]
                    for fn, x in top]}


def run_instructions(tmp, cpus, notes):
    """The instruction count of every server at every path, on one CPU."""
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        notes.append("valgrind (Debian package valgrind) is not installed: the instructions per "
                     "request are left out.")
        log(notes[-1])
        return {}
    counts = {}
    for s in SERVERS:
        for p in PATHS:
            r = count_instructions(s, tmp, cpus[0], p)
            counts.setdefault(s, {})[p] = r
            log(f"instructions per keep-alive request, {s} {p}: {r['per_request']:,.0f} "
                f"(totals {r['totals'][0]:,} and {r['totals'][1]:,})")
    return counts
