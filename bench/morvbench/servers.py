"""The servers: probes of their answers, their configs, and starting them ready to answer."""

import os
import re
import socket
import subprocess
import time

from .procs import fail, InNetns, spawn, stop_group
from .settings import BASELINE, MORV, NOFILE, PORTS, ROOM


def answer_complete(data):
    head, sep, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    return sep and m and len(body) >= int(m.group(1))


def fetch(name, path, timeout=2.0, close=True):
    """One GET to server `name` on a fresh connection; returns the raw answer (head and body) or
    None. Without `close` the request keeps the connection and the answer ends at its length."""
    try:
        with InNetns(name), socket.create_connection(("127.0.0.1", PORTS[name]),
                                                     timeout=timeout) as s:
            ending = "Connection: close\r\n\r\n" if close else "\r\n"
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{ending}".encode())
            data = b""
            while (close or not answer_complete(data)) and (chunk := s.recv(65536)):
                data += chunk
            return data if data.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None


def wait_answered(name, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if fetch(name, "/check", timeout=1.0) is not None:
            return True
        time.sleep(0.001)
    return False


def write_configs(tmp, workers):
    page = os.path.join(tmp, "share.html")
    empty = os.path.join(tmp, "empty")
    nginx = f"""worker_processes {workers};
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
worker_rlimit_nofile {NOFILE};
events {{ worker_connections {ROOM}; }}
http {{
  types {{ }}
  access_log off;
  open_file_cache max=16 inactive=3600s;
  open_file_cache_valid 3600s;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  etag off;
  server_tokens off;
  server {{
    listen 127.0.0.1:{PORTS['nginx']} backlog=4096;
    root {tmp};
    default_type "text/html; charset=utf-8";
    location = /check {{ default_type ""; try_files /empty =404; }}
    location / {{ try_files /share.html =404; }}
  }}
}}
"""
    h2o = f"""listen:
  host: 127.0.0.1
  port: {PORTS['h2o']}
num-threads: {workers}
max-connections: {ROOM}
error-log: {tmp}/h2o-error.log
file.etag: OFF
file.mime.settypes:
  "text/html; charset=utf-8": .html
hosts:
  default:
    paths:
      /check:
        file.file: {empty}
      /:
        file.file: {page}
"""
    with open(os.path.join(tmp, f"nginx-{workers}.conf"), "w") as f:
        f.write(nginx)
    with open(os.path.join(tmp, f"h2o-{workers}.conf"), "w") as f:
        f.write(h2o)
    # Under callgrind h2o keeps root: its process opens callgrind's output file before it would
    # drop to nobody, and could not write it at the end.
    with open(os.path.join(tmp, f"h2o-{workers}-root.conf"), "w") as f:
        f.write("user: root\n" + h2o)


# The floor's files, in the order of its arguments: morv's answer to a path, asking to close or
# not.
FLOOR_ANSWERS = {"page": ("/", False), "check": ("/check", False), "page-close": ("/", True),
                 "check-close": ("/check", True)}


def server_argv(name, tmp, workers, keep_root=False):
    if name == "morv":
        return [MORV, "bench"]
    if name == "morv-baseline":
        return [BASELINE, "bench"]
    if name == "floor":
        return [os.path.join(tmp, "floor"), str(PORTS[name])] + [
            os.path.join(tmp, f"floor-{a}") for a in FLOOR_ANSWERS]
    if name == "nginx":
        return ["nginx", "-p", tmp, "-e", f"{tmp}/nginx-error.log", "-c",
                f"{tmp}/nginx-{workers}.conf", "-g", "daemon off;"]
    return ["h2o", "-c", f"{tmp}/h2o-{workers}{'-root' if keep_root else ''}.conf"]


def start_server(name, tmp, cpus, under=(), timeout=10.0, nofile=None):
    """Starts server `name` on `cpus`, by the command `under` if given (h2o then keeps root, see
    write_configs), with RLIMIT_NOFILE `nofile` if given, and waits until it answers."""
    logf = open(os.path.join(tmp, f"{name}.log"), "ab")
    proc = spawn([*under, *server_argv(name, tmp, len(cpus), keep_root=bool(under))],
                 cpus=set(cpus), netns=name, nofile=nofile,
                 stdin=subprocess.DEVNULL, stdout=logf, stderr=logf)
    logf.close()
    if not wait_answered(name, proc, timeout):
        stop_group(proc)
        fail(f"{name} did not answer on 127.0.0.1:{PORTS[name]} (log: {tmp}/{name}.log)")
    return proc
