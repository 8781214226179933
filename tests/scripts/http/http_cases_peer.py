#!/usr/bin/env python3
"""The servers of the end-to-end /HttpRequest programs: the paths of
tests/support/http_peer.py and a few more, plain, over TLS or behind a proxy.

    http_cases_peer.py plain   HTTP on 127.0.0.1
    http_cases_peer.py tls     HTTPS with a self-signed certificate for 127.0.0.1
                               that the openssl command makes in the temporary folder
    http_cases_peer.py proxy   an HTTP proxy that records what it forwards, in front
                               of an HTTP server (the proxy's port is printed)

Each binds port 0, prints its port as its first line and serves until its
standard input closes or 60 s pass, then exits 0. It works in a temporary
folder of its own, removed at the end.

Paths beyond http_peer.py's:
    /folder             the temporary folder (a file up.txt and a cookie file
                        in.txt are in it)
    /record             a multipart POST compared with the same form sent by the
                        curl command (FORM below), boundaries and user agent aside
    /cut?n=N&after=M    a length of N, M body bytes, then a reset connection;
                        M < 0: reset before the status line
    /hang               accepts and never answers; notices when the client leaves
    /hang-unread        the same without reading anything after the headers
    /hang-state?until=accepted|closed&count=K
                        waits (at most 20 s) until K connections were accepted or
                        closed by the client, then answers "accepted A closed C"
    /setcookie          sets the cookie session=abc123 and echoes the request
    /jar                the cookies of FOLDER/jar.txt as Python's
                        MozillaCookieJar reads them, one name=value per line
    /tls-failures       the handshakes the server saw refused (TLS only)
    /log                what the proxy forwarded (proxy only)
"""

import http.client
import http.cookiejar
import http.server
import os
import re
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "support"))
import http_peer  # noqa: E402

STOP = http_peer.STOP
# How long the peer waits for a state the program is to bring about.
STATE_WAIT_SECONDS = 20.0

# The form that the script and the curl command both post to /record: plain
# fields (name, value) and parts (name, file name as the script gives it,
# content type, how the script hands it over, bytes). A part's file name is
# sent from after its last '\' or '/'. Every part names its content type: the
# curl command has no form for a file part without one.
FORM = {
    "fields": [
        ("b", "2"),
        ("aa", "x y&z=1"),
        ("utf8", "\u00e9\u20ac"),
        ("empty", ""),
    ],
    "parts": [
        ("bytes", "a\\b/data.bin", "application/x-bytes", "bytes", b"\x00\x01byte-part\xff\r\n"),
        ("file", "C:\\dir\\up.txt", "text/plain", "file", b"file-bytes\nsecond line\n"),
        ("stream", "s.bin", "application/octet-stream", "stream", b"0123456789stream-bytes"),
    ],
}
UPLOAD_FILE = "up.txt"
COOKIE_INPUT = "in.txt"
COOKIE_JAR = "jar.txt"


def key_order(pair):
    """Fields and parts go out in key order: shorter names first, then by bytes."""
    name = pair[0].encode("utf-8")
    return (len(name), name)


def sent_file_name(name):
    return name.replace("\\", "/").rsplit("/", 1)[-1]


class State:
    def __init__(self):
        self.cond = threading.Condition()
        self.accepted = 0
        self.closed = 0
        self.tls_failures = []
        self.forwarded = []
        self.folder = None

    def count(self, what):
        with self.cond:
            setattr(self, what, getattr(self, what) + 1)
            self.cond.notify_all()

    def wait_for(self, what, count):
        deadline = time.monotonic() + STATE_WAIT_SECONDS
        with self.cond:
            while getattr(self, what) < count and not STOP.is_set():
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 0.5))
            return "accepted %d closed %d" % (self.accepted, self.closed)


STATE = State()


def multipart_parts(content_type, body):
    """(the body with its boundary replaced, one line per part:
    name|file name|content type|length, "-" for a missing file name)."""
    boundary = ""
    for piece in content_type.split(";"):
        key, _, value = piece.strip().partition("=")
        if key.strip().lower() == "boundary":
            boundary = value.strip().strip('"')
    if not boundary:
        return body, ["no boundary in %r" % content_type]
    marker = ("--" + boundary).encode()
    lines = []
    for chunk in body.split(marker)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        fields = {"name": "", "filename": "-", "type": ""}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            if key.lower() == "content-type":
                fields["type"] = value.strip()
            elif key.lower() == "content-disposition":
                for found in re.finditer(r'(\w+)="([^"]*)"', value):
                    fields[found.group(1)] = found.group(2)
        lines.append("%s|%s|%s|%d" % (fields["name"], fields["filename"], fields["type"],
                                      len(data)))
    return body.replace(marker, b"--BOUNDARY"), lines


def curl_form_command(url, folder):
    """The curl command that posts FORM, fields then parts, each in key order."""
    command = ["curl", "-s", "-S", "--max-time", "20", "-H", "X-Who: curl", "-o", os.devnull]
    for name, value in sorted(FORM["fields"], key=key_order):
        command += ["--form-string", "%s=%s" % (name, value)]
    for name, file_name, content_type, _, data in sorted(FORM["parts"], key=key_order):
        path = os.path.join(folder, "curl-" + name)
        with open(path, "wb") as out:
            out.write(data)
        command += ["-F", '%s=@"%s";filename="%s";type=%s' %
                    (name, path, sent_file_name(file_name), content_type)]
    return command + [url]


class Handler(http_peer.Handler):
    recorded = {}

    def hang(self, drain):
        STATE.count("accepted")
        connection = self.connection
        deadline = time.monotonic() + 60
        try:
            while not STOP.is_set() and time.monotonic() < deadline:
                if not drain:
                    STOP.wait(0.1)
                    continue
                ready, _, _ = select.select([connection], [], [], 0.1)
                if ready and not connection.recv(65536):
                    STATE.count("closed")
                    break
        except OSError:
            STATE.count("closed")
        self.close_connection = True

    def cut(self, query):
        count = int(query.get("n", ["0"])[0])
        after = int(query.get("after", ["0"])[0])
        if after >= 0:
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            self.wfile.write(http_peer.pattern(after))
            self.wfile.flush()
            time.sleep(0.2)
        # A zero linger time makes the close a reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def record(self):
        """The script's form arrives first; the curl command then posts the same
        form here, and the answer compares the two."""
        who = self.headers.get("X-Who", "")
        body = self.body()
        # Header lines other than those that differ by nature: the user agent
        # (curl names itself), the boundary and the marker of the sender.
        others = sorted("%s: %s" % (k.lower(), v) for k, v in self.headers.items()
                        if k.lower() not in ("user-agent", "content-type", "x-who"))
        Handler.recorded[who] = (self.command, urllib.parse.urlsplit(self.path).path,
                                 self.headers.get("Content-Type", ""), body, others)
        if who != "script":
            return self.reply(200, b"recorded\n")
        url = "http://127.0.0.1:%d/record" % self.server.server_address[1]
        run = subprocess.run(curl_form_command(url, STATE.folder), capture_output=True,
                             timeout=30)
        if run.returncode != 0 or "curl" not in Handler.recorded:
            return self.reply(200, ("curl failed: %d %s\n" % (
                run.returncode, run.stderr.decode("utf-8", "replace"))).encode())
        ours, theirs = Handler.recorded["script"], Handler.recorded["curl"]
        body1, parts1 = multipart_parts(ours[2], ours[3])
        body2, parts2 = multipart_parts(theirs[2], theirs[3])
        type1 = ours[2].split(";")[0]
        type2 = theirs[2].split(";")[0]
        lines = ["same request line: %s" % str(ours[:2] == theirs[:2]).lower(),
                 "same content type: %s" % str(type1 == type2).lower(),
                 "same other headers: %s" % str(ours[4] == theirs[4]).lower(),
                 "same body: %s" % str(body1 == body2).lower()]
        lines += ["part: " + line for line in parts1]
        if body1 != body2:
            lines += ["curl part: " + line for line in parts2]
            sys.stderr.write("script body %r\ncurl body %r\n" % (body1, body2))
        if ours[4] != theirs[4]:
            lines += ["script header: " + line for line in ours[4]]
            lines += ["curl header: " + line for line in theirs[4]]
        return self.reply(200, ("\n".join(lines) + "\n").encode("utf-8"))

    def jar(self):
        jar = http.cookiejar.MozillaCookieJar(os.path.join(STATE.folder, COOKIE_JAR))
        try:
            jar.load(ignore_discard=True, ignore_expires=True)
        except (OSError, http.cookiejar.LoadError) as error:
            return self.reply(200, ("no jar: %s\n" % error).encode())
        lines = sorted("%s=%s" % (c.name, c.value) for c in jar)
        return self.reply(200, ("\n".join(lines) + "\n").encode())

    def route(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        if self.path.startswith("http://"):
            return super().route()
        if parsed.path == "/folder":
            return self.reply(200, STATE.folder.encode())
        if parsed.path == "/record":
            return self.record()
        if parsed.path == "/cut":
            return self.cut(query)
        if parsed.path in ("/hang", "/hang-unread"):
            return self.hang(parsed.path == "/hang")
        if parsed.path == "/hang-state":
            state = STATE.wait_for(query.get("until", ["accepted"])[0],
                                   int(query.get("count", ["0"])[0]))
            return self.reply(200, state.encode())
        if parsed.path == "/setcookie":
            self.send_response(200)
            self.send_header("Set-Cookie", "session=abc123; Path=/")
            text = self.requestline + "\n" + "".join(
                "%s: %s\n" % item for item in self.headers.items())
            data = text.encode("latin-1", "replace")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        if parsed.path == "/jar":
            return self.jar()
        if parsed.path == "/tls-failures":
            with STATE.cond:
                text = "refused handshakes: %d %s\n" % (len(STATE.tls_failures),
                                                       " ".join(STATE.tls_failures))
            return self.reply(200, text.encode())
        return super().route()


class TlsServer(http.server.ThreadingHTTPServer):
    """Handshakes run on the serving thread; a refused one is recorded."""

    def get_request(self):
        sock, address = self.socket.accept()
        try:
            return self.context.wrap_socket(sock, server_side=True), address
        except ssl.SSLError as error:
            with STATE.cond:
                STATE.tls_failures.append(error.reason or "unknown")
            sock.close()
            raise
        except OSError:
            sock.close()
            raise


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    """Records each request in absolute form and forwards it to the origin
    server of this peer (whatever host it names: it reaches nothing else)."""
    protocol_version = "HTTP/1.1"
    origin_port = 0

    def log_message(self, *args):
        pass

    def do_GET(self):
        if not self.path.startswith("http://"):
            if self.path == "/log":
                with STATE.cond:
                    text = "".join(line + "\n" for line in STATE.forwarded)
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_error(400)
            return
        with STATE.cond:
            STATE.forwarded.append("%s | %s" % (self.requestline,
                                                self.headers.get("Proxy-Authorization", "-")))
        target = urllib.parse.urlsplit(self.path)
        path = target.path + ("?" + target.query if target.query else "")
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection")}
        origin = http.client.HTTPConnection("127.0.0.1", self.origin_port, timeout=20)
        try:
            origin.request(self.command, path, headers=headers)
            answer = origin.getresponse()
            data = answer.read()
        finally:
            origin.close()
        self.send_response(answer.status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def make_certificate(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def serve(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "plain"
    STATE.folder = tempfile.mkdtemp(prefix="tmv-http-cases-")
    try:
        with open(os.path.join(STATE.folder, UPLOAD_FILE), "wb") as out:
            out.write(next(p[4] for p in FORM["parts"] if p[3] == "file"))
        with open(os.path.join(STATE.folder, COOKIE_INPUT), "w") as out:
            out.write("# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tpre\tmade\n")
        if mode == "tls":
            cert, key = make_certificate(STATE.folder)
            server = TlsServer(("127.0.0.1", 0), Handler)
            server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            server.context.load_cert_chain(cert, key)
            shown = server
        elif mode == "proxy":
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            ProxyHandler.origin_port = server.server_address[1]
            shown = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler)
            serve(shown)
        else:
            server = shown = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        serve(server)
        print(shown.server_address[1], flush=True)

        def watch_input():
            sys.stdin.read()
            STOP.set()

        threading.Thread(target=watch_input, daemon=True).start()
        STOP.wait(60)
        STOP.set()
        server.shutdown()
        if shown is not server:
            shown.shutdown()
    finally:
        shutil.rmtree(STATE.folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
