"""morv behind each TLS-terminating proxy of the README, talked to over HTTPS on loopback.

Usage: proxy_test.py <morv> <README.md> <nginx|haproxy|caddy|browser>

Each run makes a self-signed certificate with openssl, starts morv on its port, a tap that
relays and records the proxy's connections to morv, and the proxy with the README's own
configuration (its ports, certificate paths and upstream moved to the test's). "browser" loads
the share page in headless Chromium through nginx.

The proxy's TLS port, the tap's port and their processes are the test's own; morv takes its
fixed port 8080, so CTest runs these tests one at a time with every other test of that port.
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
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import recipes  # noqa: E402
from recipes import START_DEADLINE_S, stop, wait_for_port, with_certificate  # noqa: E402

README_SECTION = "Behind a TLS proxy"
PROXY_PORT = 18443
TAP_PORT = 18080
MORV_PORT = 8080
QUIET_S = 0.3  # no byte for this long: a party has said all it will about a request
IDLE_S = 1.5  # no byte for this long: the proxy waits for more of a request, or keeps silent

morv_binary = ""
readme_path = ""


class Tap:
    """Relays connections from the proxy to morv and keeps what passed each way."""

    def __init__(self, port, upstream):
        self.upstream = upstream
        self.lock = threading.Lock()
        self.up = []  # per connection: what the proxy sent to morv
        self.down = []  # per connection: what morv answered
        self.last_byte = time.monotonic()
        self.listener = socket.create_server(("127.0.0.1", port))
        threading.Thread(target=self.accept, daemon=True).start()

    def close(self):
        # Wakes the thread blocked in accept, which would otherwise keep the port.
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()

    def accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            m = socket.create_connection(self.upstream)
            with self.lock:
                i = len(self.up)
                self.up.append(bytearray())
                self.down.append(bytearray())
            threading.Thread(target=self.pump, args=(c, m, self.up[i]), daemon=True).start()
            threading.Thread(target=self.pump, args=(m, c, self.down[i]), daemon=True).start()

    def pump(self, src, dst, log):
        try:
            while data := src.recv(65536):
                with self.lock:
                    log += data
                    self.last_byte = time.monotonic()
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def wait_quiet(self):
        while True:
            with self.lock:
                left = self.last_byte + QUIET_S - time.monotonic()
            if left <= 0:
                return
            time.sleep(left)

    def mark(self):
        """A point to compare later traffic with, taken when all is quiet: for each connection,
        how many bytes it had carried each way."""
        self.wait_quiet()
        with self.lock:
            return [(len(u), len(d)) for u, d in zip(self.up, self.down)]

    def since(self, mark):
        """What each connection that was sent anything since `mark` carried since then: the
        bytes to morv, morv's answers as (status, headers), and whether the proxy opened it
        after `mark`. An answer that comes late on a connection of an earlier exchange is left
        out."""
        with self.lock:
            pairs = [(bytes(u), bytes(d)) for u, d in zip(self.up, self.down)]
        out = []
        for i, (u, d) in enumerate(pairs):
            sent, answered = mark[i] if i < len(mark) else (0, 0)
            if len(u) > sent:
                out.append((u[sent:], heads(d[answered:]), i >= len(mark)))
        return out


# No body that morv sends (the share page, a short refusal text) holds a status line, so each
# match in what morv sent begins an answer, whether or not a body follows it (HEAD).
HEAD = re.compile(rb"HTTP/1\.[01] (\d{3})[^\r\n]*\r\n((?:[^\r\n]+\r\n)*)\r\n")


def heads(stream):
    out = []
    for m in HEAD.finditer(stream):
        fields = {}
        for line in m.group(2).decode("latin-1").split("\r\n"):
            if ":" in line:
                name, value = line.split(":", 1)
                fields[name.strip().lower()] = value.strip()
        out.append((int(m.group(1)), fields))
    return out


def parse_answers(data, head=False):
    """The answers in `data`, as (status, headers, body); one cut short is left out. `head`
    marks answers to HEAD, which have no body."""
    out = []
    try:
        parse_into(out, data, head)
    except (ValueError, IndexError):
        pass
    return out


def parse_into(out, data, head):
    while data:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            break
        lines = data[:end].decode("latin-1").split("\r\n")
        data = data[end + 4:]
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        body = b""
        if status >= 200 and status not in (204, 304) and not head:
            if "chunked" in fields.get("transfer-encoding", "").lower():
                while True:
                    line_end = data.find(b"\r\n")
                    if line_end < 0:
                        return
                    size = int(data[:line_end].split(b";")[0], 16)
                    if size == 0:
                        data = data[data.find(b"\r\n\r\n", line_end) + 4:]
                        break
                    body += data[line_end + 2:line_end + 2 + size]
                    data = data[line_end + 4 + size:]
            elif "content-length" in fields:
                n = int(fields["content-length"])
                if len(data) < n:
                    return
                body, data = data[:n], data[n:]
            else:
                body, data = data, b""
        out.append((status, fields, body))


def tls_connect(port):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw)


def exchange(data, done):
    """Sends `data` over TLS to the proxy and reads until it closes, `done(bytes)` holds, or it
    stays silent for IDLE_S."""
    s = tls_connect(PROXY_PORT)
    got = b""
    try:
        try:
            s.sendall(data)
        except OSError:
            pass  # a proxy may answer and close before it has read all
        s.settimeout(IDLE_S)
        while not done(got):
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                break
            if not chunk:
                break
            got += chunk
        if done(got):
            # Anything that follows the last expected answer belongs to no request.
            s.settimeout(QUIET_S)
            try:
                got += s.recv(65536)
            except (socket.timeout, ssl.SSLError, OSError):
                pass
    finally:
        s.close()
    return got


def request(method, target, fields=""):
    return f"{method} {target} HTTP/1.1\r\nHost: x\r\n{fields}\r\n".encode("latin-1")


def post(fields, body):
    return request("POST", "/check", fields) + body.encode("latin-1")


def chunked(chunks):
    return post("Transfer-Encoding: chunked\r\n", chunks)


GOOD = request("GET", "/check")

# The framing and smuggling rows of the conformance table (tests/conformance/cases.cpp),
# each with the number of requests it holds: what a proxy and morv could read differently. The
# first, which every party reads alike, shows that the rows reach morv at all.
CONTROL_ROW = "a plain body"
DESYNC_ROWS = [
    (CONTROL_ROW, post("Content-Length: 5\r\n", "hello"), 1),
    ("Content-Length, then Transfer-Encoding",
     post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 1),
    ("Transfer-Encoding, then Content-Length",
     post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"), 1),
    ("a non-chunked Transfer-Encoding, then Content-Length",
     post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"), 1),
    ("two different Content-Length fields",
     post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), 1),
    ("a list of different lengths", post("Content-Length: 5, 6\r\n", "hello!"), 1),
    ("a list of one repeated length", post("Content-Length: 5, 5\r\n", "hello"), 1),
    ("two fields of the same length",
     post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 1),
    ("a non-numeric length", post("Content-Length: five\r\n", "hello"), 1),
    ("a negative length", post("Content-Length: -5\r\n", "hello"), 1),
    ("a length with a plus sign", post("Content-Length: +5\r\n", "hello"), 1),
    ("an empty length", post("Content-Length:\r\n", "hello"), 1),
    ("a length of 20 digits", post("Content-Length: 99999999999999999999\r\n", "hello"), 1),
    ("Transfer-Encoding gzip", post("Transfer-Encoding: gzip\r\n", "hello"), 1),
    ("Transfer-Encoding chunked, gzip",
     post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), 1),
    ("Transfer-Encoding identity", post("Transfer-Encoding: identity\r\n", "hello"), 1),
    ("an unknown transfer coding", post("Transfer-Encoding: frobnicate\r\n", "hello"), 1),
    ("chunked twice in one field",
     post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n0\r\n\r\n"), 1),
    ("chunked in two fields",
     post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 1),
    ("Transfer-Encoding gzip, chunked",
     post("Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 1),
    ("Transfer-Encoding Chunked",
     post("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 1),
    ("HTTP/1.0 with Transfer-Encoding chunked",
     b"POST /check HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1),
    ("a chunk size that is not hex", chunked("zz\r\nhello\r\n0\r\n\r\n"), 1),
    ("a chunk size of 20 hex digits", chunked("f" * 20 + "\r\nhello\r\n0\r\n\r\n"), 1),
    ("a negative chunk size", chunked("-5\r\nhello\r\n0\r\n\r\n"), 1),
    ("no CRLF after the chunk data", chunked("5\r\nhello0\r\n\r\n"), 1),
    ("an extension with no name", chunked("5;\r\nhello\r\n0\r\n\r\n"), 1),
    ("an extension with a value and no name", chunked("5;=x\r\nhello\r\n0\r\n\r\n"), 1),
    ("an extension with a name only", chunked("5;ext\r\nhello\r\n0\r\n\r\n"), 1),
    ("extensions with token and quoted values",
     chunked("5;a=1;b=\"x y\"\r\nhello\r\n0;c\r\n\r\n"), 1),
    ("trailer fields", chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n"), 1),
    ("a malformed trailer field", chunked("5\r\nhello\r\n0\r\nNo colon\r\n\r\n"), 1),
    # Field lines that a lenient reader takes apart differently.
    ("two Host fields", b"GET /check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 1),
    ("a space before the colon", b"GET /check HTTP/1.1\r\nHost : x\r\n\r\n", 1),
    ("a tab before the colon", request("GET", "/check", "X-A\t: v\r\n"), 1),
    ("whitespace before the first field line",
     b"GET /check HTTP/1.1\r\n X: v\r\nHost: x\r\n\r\n", 1),
    ("obsolete line folding", request("GET", "/check", "X-A: a\r\n b\r\n"), 1),
    ("NUL in a value", request("GET", "/check", "X-A: a\0b\r\n"), 1),
    ("CR alone in a value", request("GET", "/check", "X-A: a\rb\r\n"), 1),
    ("LF alone in a value", request("GET", "/check", "X-A: a\nb\r\n"), 1),
    ("a bare LF ending the request line", b"GET /check HTTP/1.1\nHost: x\r\n\r\n", 1),
    ("a bare LF ending a field line", b"GET /check HTTP/1.1\r\nHost: x\nX-A: v\r\n\r\n", 1),
    ("a bare LF ending the header section", b"GET /check HTTP/1.1\r\nHost: x\r\n\n", 1),
    ("bare LFs throughout", b"GET /check HTTP/1.1\nHost: x\n\n", 1),
    # Pipelines in which one request is refused.
    ("good, good, malformed, good",
     GOOD + GOOD + b"GET /check HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n" + GOOD, 4),
    ("good, good, two Hosts, good",
     GOOD + GOOD + b"GET /check HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + GOOD, 4),
    ("close, then another request", request("GET", "/check", "Connection: close\r\n") + GOOD, 2),
    ("100-continue with a body",
     post("Expect: 100-continue\r\nContent-Length: 5\r\n", "hello"), 1),
    ("100-continue with a chunked body",
     post("Expect: 100-continue\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 1),
]


def start_morv(test):
    out = tempfile.TemporaryFile()
    test.addClassCleanup(out.close)
    p = subprocess.Popen([morv_binary, "shared.txt"], stdin=subprocess.DEVNULL, stdout=out,
                         stderr=subprocess.STDOUT)
    test.addClassCleanup(stop, p)
    wait_for_port(("127.0.0.1", MORV_PORT), p, "morv")
    return p


def localize(config, d):
    """The README's configuration with the test's certificate, ports and upstream."""
    config = with_certificate(config, d).replace("127.0.0.1:8080", f"127.0.0.1:{TAP_PORT}")
    return re.sub(r"\b443\b", str(PROXY_PORT), config)


def readme_block(lang):
    return recipes.readme_block(readme_path, README_SECTION, lang)


def start_nginx(d):
    site = os.path.join(d, "morv.conf")
    with open(site, "w") as f:
        f.write(localize(readme_block("nginx"), d))
    return recipes.nginx_command(d, site), None


def start_haproxy(d):
    conf = os.path.join(d, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write(recipes.haproxy_config(localize(readme_block("haproxy"), d)))
    return ["haproxy", "-db", "-f", conf], None


def start_caddy(d):
    conf = os.path.join(d, "Caddyfile")
    site = localize(readme_block("caddyfile"), d)
    site = site.replace("morv.example.org", f"https://:{PROXY_PORT}", 1)
    with open(conf, "w") as f:
        f.write(f"""{{
\tadmin off
\tauto_https disable_redirects
\tstorage file_system {d}/storage
}}

""" + site)
    env = dict(os.environ, HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
    return ["caddy", "run", "--adapter", "caddyfile", "--config", conf], env


STARTERS = {"nginx": start_nginx, "haproxy": start_haproxy, "caddy": start_caddy}


class ProxyTestCase(unittest.TestCase):
    """morv, the tap and one proxy for all the tests of a class."""

    proxy = "nginx"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="morv-proxy-")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.morv = start_morv(cls)
        cls.tap = Tap(TAP_PORT, ("127.0.0.1", MORV_PORT))
        cls.addClassCleanup(cls.tap.close)
        argv, env = STARTERS[cls.proxy](cls.dir)
        cls.log = open(os.path.join(cls.dir, "proxy.log"), "wb")
        cls.addClassCleanup(cls.log.close)
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=cls.log,
                             stderr=subprocess.STDOUT, env=env)
        cls.addClassCleanup(stop, p)
        cls.proxy_process = p
        try:
            wait_for_port(("127.0.0.1", PROXY_PORT), p, cls.proxy)
            # Until the proxy has found morv up, it may answer 502 or 503 itself.
            deadline = time.monotonic() + START_DEADLINE_S
            while curl("/check")[0] != 200:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{cls.proxy} does not pass /check on to morv")
                time.sleep(0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}; its log: {cls.proxy_log()}") from None

    @classmethod
    def proxy_log(cls):
        with open(os.path.join(cls.dir, "proxy.log"), "rb") as f:
            return f.read().decode(errors="replace")[-2000:]

    def tearDown(self):
        self.assertIsNone(self.morv.poll(), "morv ended")
        self.assertIsNone(self.proxy_process.poll(), f"{self.proxy} ended: {self.proxy_log()}")


def curl(path, *args):
    """Fetches `path` from the proxy over HTTPS: (status, headers, body)."""
    r = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--path-as-is", "-D", "-", "--max-time",
                        "10", *args, f"https://127.0.0.1:{PROXY_PORT}{path}"],
                       capture_output=True, check=False)
    if r.returncode != 0:
        return 0, {}, r.stderr
    answers = [a for a in parse_answers(r.stdout, "-I" in args) if a[0] >= 200]
    return answers[-1] if answers else (0, {}, r.stdout)


def morv_page():
    with urllib.request.urlopen(f"http://127.0.0.1:{MORV_PORT}/", timeout=10) as r:
        return r.read()


class HttpsTest(ProxyTestCase):
    def test_page(self):
        status, fields, body = curl("/")
        self.assertEqual(status, 200)
        self.assertEqual(fields.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(body, morv_page())
        self.assertIn(b'prompt("Enter your token:")', body)

    def test_check_is_empty_for_each_method(self):
        for args in ([], ["-X", "DELETE"], ["-X", "FROBNICATE"]):
            with self.subTest(args):
                status, fields, body = curl("/check", *args)
                self.assertEqual(status, 200)
                self.assertEqual(body, b"")
                self.assertNotIn("content-type", fields)

    def test_redirect(self):
        for path, location in (("/a/../b?x=1", "/b?x=1"), ("//x", "/x"), ("/a/./b", "/a/b")):
            with self.subTest(path):
                status, fields, _ = curl(path)
                self.assertEqual(status, 307)
                self.assertEqual(fields.get("location"), location)

    def test_head(self):
        status, fields, body = curl("/", "-I")
        self.assertEqual(status, 200)
        self.assertEqual(fields.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(body, b"")

    def test_post_body(self):
        body = os.path.join(self.dir, "post-body")
        with open(body, "wb") as f:
            f.write(os.urandom(3 * 1024 * 1024))
        for args in ([], ["-H", "Transfer-Encoding: chunked"]):
            with self.subTest(args):
                status, _, answer = curl("/check", "--data-binary", "@" + body, *args)
                self.assertEqual(status, 200)
                self.assertEqual(answer, b"")

    def test_connections_to_morv_are_kept_and_reused(self):
        # Each request is a redirect that names it, so that each answer shows whose it is. A
        # proxy may spread one client's requests over the connections it keeps (HAProxy sends
        # the first on a connection of its own and the rest over any idle one), so what keep-
        # alive promises is that fewer connections are opened than requests sent.
        mark = self.tap.mark()
        tags = [f"/keep-alive-{i}" for i in range(4)]
        urls = [f"https://127.0.0.1:{PROXY_PORT}/{t}" for t in tags]
        r = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--path-as-is",
                            *["-o", "/dev/null"] * len(urls),
                            "-w", "%{http_code} %{num_connects} %{redirect_url}\n", *urls],
                           capture_output=True, text=True, check=True)
        self.assertEqual(r.stdout.splitlines(),
                         [f"307 {int(i == 0)} https://127.0.0.1:{PROXY_PORT}{t}"
                          for i, t in enumerate(tags)])
        asked, answered, opened = [], [], 0
        for sent, answers, new in self.tap.since(mark):
            on_it = [t.decode()
                     for t in re.findall(rb"GET /(/keep-alive-\d) HTTP/1\.[01]\r\n", sent)]
            if on_it:
                asked.append(on_it)
                answered.append([a[1]["location"] for a in answers if "location" in a[1]])
                opened += new
        self.assertEqual(sorted(sum(asked, [])), tags, "what morv was sent")
        # morv's answers came back on the connection of their own requests, in order, and
        # nothing more.
        self.assertEqual(answered, asked)
        self.assertLess(opened, len(tags), "the proxy opened a connection to morv per request")


class DesyncTest(ProxyTestCase):
    """Each row, then on the same connection a request whose answer repeats its tag."""

    def test_every_answer_belongs_to_its_own_request(self):
        report = []
        for n, (name, row, count) in enumerate(DESYNC_ROWS):
            with self.subTest(name):
                client, morv = self.check_row(n, row, count)
                report.append(f"{name}: client {client or 'nothing'}, morv {morv or 'nothing'}")
                if name == CONTROL_ROW:
                    self.assertEqual((client, morv), ([200, 307], [200, 307]))
        print(f"\n{self.proxy}: what the client got, and what morv answered", file=sys.stderr)
        for line in report:
            print("  " + line, file=sys.stderr)

    def check_row(self, n, row, count):
        """Checks one row; returns the statuses of the client's answers and of morv's."""
        # The row's requests name it in their query, which morv's routing ignores, so that what
        # reaches morv late (Caddy may send a request on after it has answered the client) is
        # told from what belongs to this row.
        marker = f" /check?row-{n} ".encode()
        row = row.replace(b" /check ", marker)
        tag = f"/tag-{n}"
        mark = self.tap.mark()

        def done(got):
            return any(a[1].get("location") == tag for a in parse_answers(got))

        got = parse_answers(exchange(row + request("GET", "/" + tag), done))
        self.tap.wait_quiet()
        client = [a for a in got if a[0] >= 200]
        morv = []
        for sent, answers, _ in self.tap.since(mark):
            if marker in sent or f"/{tag} ".encode() in sent:
                morv += without_health_checks(sent, [a for a in answers if a[0] >= 200])

        statuses = [a[0] for a in client]
        self.assertLessEqual(len(client), count + 1, f"more answers than requests: {statuses}")
        # The tagged request comes last, so its answer may only come last; no other answer is a
        # redirect.
        for i, (status, fields, _) in enumerate(client):
            if "location" in fields:
                self.assertEqual((status, fields["location"], i), (307, tag, len(client) - 1),
                                 f"answers: {statuses}")
        # Every redirect that morv sent reached the client as the answer to its own request,
        # and morv answered nothing that the client got no answer for.
        self.assertEqual([a[1].get("location") for a in morv if "location" in a[1]],
                         [a[1]["location"] for a in client if "location" in a[1]])
        self.assertLessEqual(len(morv), len(client),
                             f"morv answered {[a[0] for a in morv]}, the client got {statuses}")
        return statuses, [a[0] for a in morv]


def without_health_checks(sent, answers):
    """`answers` less those to the proxy's own health checks among `sent`: a proxy may send them
    on a connection that carries clients' requests too."""
    checks = sent.count(b"GET /check HTTP/1.1\r\n")
    out = []
    for a in answers:
        if checks and a[0] == 200 and a[1].get("content-length") == "0":
            checks -= 1
        else:
            out.append(a)
    return out


def make_browser_test():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
    import share_page_test

    class BrowserThroughTLS(share_page_test.BrowserTestCase, ProxyTestCase):
        """The browser test's prompt, with the page fetched through nginx over TLS."""

        browser_args = ("--ignore-certificate-errors",)

        @classmethod
        def setUpClass(cls):
            ProxyTestCase.setUpClass.__func__(cls)
            share_page_test.BrowserTestCase.setUpClass.__func__(cls)

        def test_asks_for_token_and_keeps_the_answer(self):
            self.assert_share_page(f"https://127.0.0.1:{PROXY_PORT}/")

    return BrowserThroughTLS


def main():
    global morv_binary, readme_path
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    morv_binary, readme_path, proxy_name = sys.argv[1:4]
    # nginx and HAProxy live in /usr/sbin, which an ordinary user's PATH may lack.
    os.environ["PATH"] += os.pathsep + "/usr/sbin"
    if proxy_name == "browser":
        cases = [make_browser_test()]
    else:
        for c in (HttpsTest, DesyncTest):
            c.proxy = proxy_name
        cases = [HttpsTest, DesyncTest]
    suite = unittest.TestSuite(
        unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
