#!/usr/bin/python3
"""Holds many idle keep-alive connections open to a local HTTP server.

Opens COUNT connections to 127.0.0.1:PORT, sends one GET on each and reads its whole answer,
then prints "ready <count>" on standard output and holds the connections until standard input
closes (or a line arrives) or --hold seconds pass. Exits with status 1 when the connections
cannot all be set up within --timeout seconds.
"""

import argparse
import errno
import resource
import selectors
import socket
import sys
import time

BATCH = 256  # connects in flight at once, well under the listen backlog
# Connections from one source address. The kernel picks a connect's local port by trying the
# range in turn until it finds one unused towards that destination, which grows slow as the
# range fills up (seconds for 20,000), so the connections come from several loopback addresses
# (127.0.0.2, 127.0.0.3, ...), each using a small part of the range.
PER_SOURCE = 4096
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= need:
        return
    want = need if hard == resource.RLIM_INFINITY else max(need, hard)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        # Without the privilege to raise the hard limit, go as far as it allows.
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Conn:
    def __init__(self, request, source):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        # The port is left to connect(), which picks it for the whole address pair.
        self.sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
        self.sock.bind((source, 0))
        self.out = request
        self.got = b""
        self.done = False

    def answered(self):
        head, sep, body = self.got.partition(b"\r\n\r\n")
        if not sep:
            return False
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        return len(body) >= length


def open_all(port, count, path, deadline):
    request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n").encode()
    sources = [f"127.0.0.{2 + i}" for i in range(min(250, -(-count // PER_SOURCE)))]
    sel = selectors.DefaultSelector()
    conns = []
    pending = 0
    answered = 0
    while answered < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{answered} of {count} connections answered in time")
        while len(conns) < count and pending < BATCH:
            c = Conn(request, sources[len(conns) % len(sources)])
            err = c.sock.connect_ex(("127.0.0.1", port))
            if err not in (0, errno.EINPROGRESS):
                raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
            sel.register(c.sock, selectors.EVENT_WRITE, c)
            conns.append(c)
            pending += 1
        for key, events in sel.select(timeout=0.5):
            c = key.data
            if events & selectors.EVENT_WRITE:
                err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
                sent = c.sock.send(c.out)
                c.out = c.out[sent:]
                if not c.out:
                    sel.modify(c.sock, selectors.EVENT_READ, c)
                continue
            data = c.sock.recv(65536)
            if not data:
                raise ConnectionError("server closed a connection before answering")
            c.got += data
            if c.answered():
                sel.unregister(c.sock)
                c.done = True
                c.got = b""
                pending -= 1
                answered += 1
    sel.close()
    return conns


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("port", type=int)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--path", default="/check")
    p.add_argument("--timeout", type=float, default=60, help="seconds to set up every connection")
    p.add_argument("--hold", type=float, default=120, help="seconds to hold them at most")
    args = p.parse_args()

    raise_nofile(args.count + 64)
    try:
        conns = open_all(args.port, args.count, args.path, time.monotonic() + args.timeout)
    except (OSError, TimeoutError) as e:
        print(f"idle_connections: {e}", file=sys.stderr)
        return 1
    print(f"ready {len(conns)}", flush=True)

    sel = selectors.DefaultSelector()
    sel.register(sys.stdin, selectors.EVENT_READ)
    sel.select(timeout=args.hold)
    for c in conns:
        c.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
