"""A local target for replays.

With a certificate and key file as arguments it serves HTTPS. Prints its
ephemeral port on the first line of stdout and serves until killed (two
minutes at most).
/redirect answers 301, /slow answers after 30 seconds, /big?n=N answers N
bytes, /hugefield answers with one header field of 70,000 bytes; every other
path answers 200 with a JSON description of what arrived.
"""
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


class Target(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)

    def answer(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length)
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            self.reply(301, b"", [("location", "/elsewhere")])
            return
        if url.path == "/slow":
            time.sleep(30)
        if url.path == "/hugefield":
            self.reply(200, b"", [("x-big", "h" * 70000)])
            return
        if url.path == "/big":
            n = int(urllib.parse.parse_qs(url.query)["n"][0])
            self.reply(200, b"x" * n, [("content-type", "text/plain")])
            return
        seen = {
            "method": self.command,
            # As sent: http.server folds a leading "//" in self.path.
            "path": self.requestline.split(" ")[1],
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
        }
        self.reply(200, json.dumps(seen).encode(),
                   [("content-type", "application/json"), ("connection", "close"), ("x-echo", "yes")])

    def reply(self, status, body, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
server.daemon_threads = True
if len(sys.argv) == 3:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = tls.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
# Gone after two minutes even when a crashed test never kills it.
threading.Timer(120, os._exit, [0]).start()
server.serve_forever()
