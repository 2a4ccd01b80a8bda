#!/usr/bin/env python3
"""Loopback HTTPS server for the install tests.

Usage: https_test_server.py ROOT CERT KEY

Binds 127.0.0.1 on a free port, prints the port on the first line of standard output, and
serves files under ROOT. A request for PATH answers:
  - 302 to the text of ROOT/PATH.redirect when that file exists;
  - 200 with a body of that many bytes, sent in chunks without a length, when ROOT/PATH.chunked
    holds a number;
  - 200 with a chunked body that trickles one byte every 0.2 s until the client goes, when
    ROOT/PATH.trickle exists;
  - 200 with ROOT/PATH when it is a regular file;
  - 404 otherwise.
The server ends when its standard input closes, so it never outlives the test that started it.
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    root = os.path.realpath(root)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # chunked bodies need it

        def log_message(self, *args):
            pass

        def start_chunked(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()

        def chunk(self, data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        def do_GET(self):
            rel = urllib.parse.urlparse(self.path).path.lstrip("/")
            target = os.path.realpath(os.path.join(root, rel))
            if not target.startswith(root + os.sep):
                self.send_error(404)
                return
            if os.path.isfile(target + ".redirect"):
                with open(target + ".redirect") as f:
                    location = f.read().strip()
                self.send_response(302)
                self.send_header("Location", location)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if os.path.isfile(target + ".chunked"):
                with open(target + ".chunked") as f:
                    left = int(f.read().strip())
                self.start_chunked()
                try:
                    while left > 0:
                        n = min(left, 65536)
                        self.chunk(b"\0" * n)
                        left -= n
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass  # the client stopped reading
                return
            if os.path.isfile(target + ".trickle"):
                self.start_chunked()
                try:
                    while True:
                        self.chunk(b"\0")
                        time.sleep(0.2)
                except OSError:
                    pass
                self.close_connection = True
                return
            if not os.path.isfile(target):
                self.send_error(404)
                return
            with open(target, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # returns when the test closes our input or ends
    os._exit(0)


if __name__ == "__main__":
    main()
