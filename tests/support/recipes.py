"""The README's recipes for running morv behind other servers, as the tests run them: a
configuration block of one of its sections, a self-signed certificate at the paths the block
names, the part of each server's configuration that the README leaves to Debian's files, and
the starting and stopping of processes."""

import os
import re
import socket
import subprocess
import time

START_DEADLINE_S = 15


def readme_block(readme_path, section, lang):
    """The first ```<lang> block under the README's heading `## <section>`."""
    with open(readme_path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## " + re.escape(section) + r"\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    if not m:
        raise AssertionError(f"no section '{section}' in {readme_path}")
    block = re.search(r"^```" + lang + r"\n(.*?)^```", m.group(1), re.S | re.M)
    if not block:
        raise AssertionError(f"no ```{lang} block in the section '{section}' of {readme_path}")
    return block.group(1)


def make_certificate(d):
    """A certificate for localhost and 127.0.0.1 made in `d`: the README's paths, each mapped to
    its file."""
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    pem = os.path.join(d, "cert-and-key.pem")
    with open(pem, "wb") as out:
        for f in (cert, key):
            with open(f, "rb") as src:
                out.write(src.read())
    return {"/etc/ssl/certs/morv.crt": cert, "/etc/ssl/private/morv.key": key,
            "/etc/ssl/private/morv.pem": pem}


def with_certificate(config, d):
    """`config` with a certificate made in `d` in place of the README's."""
    for path, local in make_certificate(d).items():
        config = config.replace(path, local)
    return config


def haproxy_config(site, global_lines=(), defaults_lines=()):
    """`site` after Debian's global and defaults sections, less what needs the system's paths,
    and with the lines given."""
    head = ["global", "    maxconn 512", *("    " + line for line in global_lines), "",
            "defaults", "    mode http", "    timeout connect 5s", "    timeout client 50s",
            "    timeout server 50s", *("    " + line for line in defaults_lines), "", ""]
    return "\n".join(head) + site


def nginx_command(d, site, http_lines=("access_log off;",)):
    """The command that runs nginx in the foreground with `site` (a file) in its http block, its
    files kept in `d`, and the lines given."""
    # As root nginx runs its workers as another user, who must reach its temporary files.
    os.chmod(d, 0o755)
    user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
    extra = "".join(f"    {line}\n" for line in http_lines)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{user}daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log;
events {{ worker_connections 512; }}
http {{
{extra}    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    include {site};
}}
""")
    return ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")]


def wait_for_port(address, proc, what, deadline_s=START_DEADLINE_S):
    """Waits until something accepts connections at `address` (host, port), and fails if `proc`
    ends first or the deadline passes."""
    deadline = time.monotonic() + deadline_s
    while True:
        try:
            with socket.create_connection(address, timeout=1):
                return
        except OSError:
            pass
        if proc.poll() is not None:
            raise AssertionError(f"{what} ended with status {proc.returncode}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not listen on {address[0]} port {address[1]}")
        time.sleep(0.01)


def stop(p):
    """Ends `p` with SIGTERM, or SIGKILL if it outlives 10 s."""
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
