#!/usr/bin/env python3
"""A local stand-in for the maker's service, for end-to-end tests and scripts/run.

TLS on 127.0.0.1 with a certificate the caller provides (signed by a test CA
that the client trusts through SSL_CERT_FILE). It answers:

  POST /api/login                    {"username", "password", "recaptcha"}: 200 and a
                                     token as text for a configured account, else 401
  GET  /api/resources/               200 when X-Auth carries a token issued here, else 401
  /dav/...                           every WebDAV method, passed on to a real
                                     `rclone serve webdav` on another loopback port
  GET  /download/updater/latest.json 404, or the file given with --updater-json
  GET  /download/updater/NAME        the release file given with --updater-release,
                                     under its own name (tools/release makes both)

Both updater files are read afresh on every request, so a test can write them
once it knows the service's address.

The first line on standard output is the base address, https://127.0.0.1:PORT.
SIGTERM or SIGINT stops the service and the WebDAV server behind it.
"""
import argparse
import http.client
import http.server
import json
import os
import re
import secrets
import signal
import ssl
import subprocess
import sys
import threading
from pathlib import Path

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te", "trailer",
              "transfer-encoding", "upgrade"}
CHUNK = 64 * 1024


def parse_args():
    parser = argparse.ArgumentParser(description="Local stand-in for the maker's service")
    parser.add_argument("--cert", required=True, help="server certificate (PEM) for 127.0.0.1")
    parser.add_argument("--key", required=True, help="its private key (PEM)")
    parser.add_argument("--data", required=True, help="folder served over WebDAV at /dav")
    parser.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                        help="an account that may sign in (repeatable; the password may hold colons)")
    parser.add_argument("--storage-user", required=True, help="WebDAV user name")
    parser.add_argument("--storage-pass-file", required=True,
                        help="file holding the WebDAV password (kept off the command line)")
    parser.add_argument("--updater-json", help="file answered at /download/updater/latest.json")
    parser.add_argument("--updater-release", help="release file answered at /download/updater/ + its name")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (default: any free one)")
    parser.add_argument("--rclone", default=str(Path(__file__).resolve().parents[2] / "deps/rclone/usr/bin/rclone"),
                        help="the rclone that serves WebDAV (default: the project's own, from scripts/setup)")
    args = parser.parse_args()
    accounts = {}
    for entry in args.user:
        name, sep, password = entry.partition(":")
        if not sep or not name:
            parser.error("--user takes NAME:PASSWORD")
        accounts[name] = password
    with open(args.storage_pass_file, encoding="utf-8") as f:
        args.storage_pass = f.read().rstrip("\n")
    args.accounts = accounts
    return args


def start_webdav(args):
    """Starts rclone's WebDAV server on a free loopback port; returns (process, port)."""
    env = dict(os.environ, RCLONE_USER=args.storage_user, RCLONE_PASS=args.storage_pass)
    # Its directory cache is short so that files put straight into the folder show soon.
    process = subprocess.Popen(
        [args.rclone, "serve", "webdav", args.data, "--addr", "127.0.0.1:0", "--baseurl", "/dav",
         "--dir-cache-time", "1s"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in process.stderr:
        sys.stderr.write("webdav: " + line)
        match = re.search(r"WebDav Server started on \[?https?://127\.0\.0\.1:(\d+)", line)
        if match:
            # Keep its log flowing to ours so that its pipe never fills.
            threading.Thread(target=lambda: [sys.stderr.write("webdav: " + l) for l in process.stderr],
                             daemon=True).start()
            return process, int(match.group(1))
    process.wait()
    raise SystemExit("local_service: rclone serve webdav ended before it was ready")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QVXLocalService/1"

    # Every method lands here; BaseHTTPRequestHandler looks up do_<METHOD>.
    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.dispatch
        raise AttributeError(name)

    def log_message(self, fmt, *values):
        sys.stderr.write("local_service: %s\n" % (fmt % values))

    def path_only(self):
        return self.path.split("?", 1)[0]

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def reply(self, status, body=b"", content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def dispatch(self):
        path = self.path_only()
        if path == "/dav" or path.startswith("/dav/"):
            return self.forward()
        body = self.read_body()
        if path == "/api/login":
            return self.login(body) if self.command == "POST" else self.reply(405)
        if path == "/api/resources/":
            return self.resources() if self.command == "GET" else self.reply(405)
        if path == "/download/updater/latest.json" and self.command in ("GET", "HEAD"):
            if not self.server.settings.updater_json:
                return self.reply(404, b"not found")
            with open(self.server.settings.updater_json, "rb") as f:
                return self.reply(200, f.read(), "application/json")
        release = self.server.settings.updater_release
        if release and path == "/download/updater/" + os.path.basename(release) and self.command in ("GET", "HEAD"):
            return self.send_file(release)
        return self.reply(404, b"not found")

    def send_file(self, name):
        try:
            f = open(name, "rb")
        except OSError:
            return self.reply(404, b"not found")
        with f:
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
            self.end_headers()
            if self.command != "HEAD":
                while chunk := f.read(CHUNK):
                    self.wfile.write(chunk)

    def login(self, body):
        try:
            request = json.loads(body)
        except ValueError:
            return self.reply(400, b"bad request")
        if not isinstance(request, dict) or not all(isinstance(request.get(k), str) for k in ("username", "password")):
            return self.reply(400, b"bad request")
        accounts = self.server.settings.accounts
        if request["username"] not in accounts or accounts[request["username"]] != request["password"]:
            return self.reply(401, b"unauthorized")
        token = secrets.token_urlsafe(32)
        with self.server.lock:
            self.server.tokens.add(token)
        self.reply(200, token.encode())

    def resources(self):
        token = self.headers.get("X-Auth")
        with self.server.lock:
            known = token is not None and token in self.server.tokens
        if not known:
            return self.reply(401, b"unauthorized")
        self.reply(200, b"[]", "application/json")

    def forward(self):
        body = self.read_body()
        upstream = http.client.HTTPConnection("127.0.0.1", self.server.webdav_port, timeout=120)
        try:
            # The Host header goes through as it came: the WebDAV server compares
            # it with the host of a COPY or MOVE destination.
            upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                    upstream.putheader(name, value)
            if body or self.command in ("PUT", "POST", "PROPFIND", "PROPPATCH", "LOCK"):
                upstream.putheader("Content-Length", str(len(body)))
            upstream.endheaders(body)
            answer = upstream.getresponse()
            self.send_response(answer.status, answer.reason)
            headers = [(n, v) for n, v in answer.getheaders() if n.lower() not in HOP_BY_HOP]
            length = answer.getheader("Content-Length")
            if length is None and self.command != "HEAD" and answer.status not in (204, 304):
                data = answer.read()
                headers.append(("Content-Length", str(len(data))))
            else:
                data = None
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command == "HEAD":
                return
            if data is not None:
                self.wfile.write(data)
            else:
                while chunk := answer.read(CHUNK):
                    self.wfile.write(chunk)
        except OSError as error:
            self.close_connection = True
            self.log_message("WebDAV server unreachable: %s", error)
            try:
                self.reply(502, b"bad gateway")
            except OSError:
                pass
        finally:
            upstream.close()


class Service(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    # The handshake runs on the connection's own thread, so a slow or broken
    # client never holds up the others.
    def finish_request(self, request, client_address):
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            sys.stderr.write("local_service: TLS handshake failed: %s\n" % error)
            return
        super().finish_request(request, client_address)


def main():
    args = parse_args()
    os.makedirs(args.data, exist_ok=True)
    webdav, webdav_port = start_webdav(args)
    try:
        server = Service(("127.0.0.1", args.port), Handler)
        server.settings = args
        server.tokens = set()
        server.lock = threading.Lock()
        server.webdav_port = webdav_port
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context

        def stop(*_):
            threading.Thread(target=server.shutdown, daemon=True).start()

        signal.signal(signal.SIGTERM, stop)
        signal.signal(signal.SIGINT, stop)
        print("https://127.0.0.1:%d" % server.server_address[1], flush=True)
        server.serve_forever()
        server.server_close()
    finally:
        webdav.terminate()
        try:
            webdav.wait(timeout=10)
        except subprocess.TimeoutExpired:
            webdav.kill()
            webdav.wait()


if __name__ == "__main__":
    main()
