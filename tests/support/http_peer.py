#!/usr/bin/env python3
"""A local HTTP (or, with --tls CERT KEY, HTTPS) server for the request tests.

Binds port 0 on 127.0.0.1, prints its port as its first line (and writes it to
--port-file when given), and serves until its standard input closes or 60 s pass.

Paths:
    /echo...        200: the request line, the header lines, an empty line, the body
    /form           200: the multipart/form-data body parsed with the email parser,
                    one line per part: name|filename|content type|length|sha256
    /204            204 without a body
    /chunked        a chunked body of three chunks, no length
    /slow           three chunks of "slow!" 300 ms apart, chunked
    /big?n=BYTES    BYTES bytes (byte i is i*7 mod 251) with a length
    /hang           accepts and never answers (until the server ends)
    http://...      a request in absolute form, as a proxy gets it: echoed
"""

import argparse
import email.parser
import email.policy
import hashlib
import http.server
import ssl
import sys
import threading
import time
import urllib.parse

STOP = threading.Event()


def pattern(count):
    block = bytes((i * 7) % 251 for i in range(251 * 64))
    out = bytearray()
    while len(out) < count:
        out += block
    return bytes(out[:count])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, code, data, content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunked(self, chunks, pause):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for chunk in chunks:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
            if pause:
                time.sleep(pause)
        self.wfile.write(b"0\r\n\r\n")

    def echo(self):
        text = self.requestline + "\n"
        for name, value in self.headers.items():
            text += f"{name}: {value}\n"
        data = text.encode("latin-1", "replace") + b"\n" + self.body()
        self.reply(200, data)

    def form(self):
        raw = self.body()
        head = f"Content-Type: {self.headers.get('Content-Type', '')}\r\n\r\n".encode()
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + raw)
        lines = []
        for part in message.iter_parts():
            data = part.get_payload(decode=True) or b""
            disposition = part.get("Content-Disposition", "")
            params = dict(part.get_params(header="content-disposition") or [])
            lines.append("|".join([
                str(params.get("name", "")), str(params.get("filename", "-")),
                part.get("Content-Type", "") if "Content-Type" in part else "",
                str(len(data)), hashlib.sha256(data).hexdigest()[:16]]))
            del disposition
        self.reply(200, ("\n".join(lines) + "\n").encode())

    def route(self):
        path = self.path
        if path.startswith("http://"):
            return self.echo()
        parsed = urllib.parse.urlsplit(path)
        if parsed.path.startswith("/echo"):
            return self.echo()
        if parsed.path == "/form":
            return self.form()
        if parsed.path == "/204":
            self.send_response(204)
            self.end_headers()
            return None
        if parsed.path == "/chunked":
            return self.chunked([b"one,", b"two,", b"three"], 0)
        if parsed.path == "/slow":
            return self.chunked([b"slow!"] * 3, 0.3)
        if parsed.path == "/big":
            count = int(urllib.parse.parse_qs(parsed.query).get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(count))
            self.end_headers()
            block = pattern(1 << 20)
            sent = 0
            while sent < count:
                piece = block[:min(len(block), count - sent)]
                self.wfile.write(piece)
                sent += len(piece)
            return None
        if parsed.path == "/hang":
            STOP.wait(60)
            self.close_connection = True
            return None
        return self.reply(404, b"no such path\n")

    def do_GET(self):
        try:
            self.route()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    do_POST = do_GET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--port-file")
    options = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls[0], options.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    print(port, flush=True)
    if options.port_file:
        with open(options.port_file + ".part", "w") as out:
            out.write(f"{port}\n")
        import os
        os.replace(options.port_file + ".part", options.port_file)
    threading.Thread(target=server.serve_forever, daemon=True).start()

    def watch_input():
        sys.stdin.read()
        STOP.set()

    threading.Thread(target=watch_input, daemon=True).start()
    STOP.wait(60)
    STOP.set()
    server.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
