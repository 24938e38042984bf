#!/usr/bin/env python3
"""A tunnel script for the HTTP tunnel transport tests, on Python's http.server.

Usage: tunnel_peer.py PORT LIFETIME LOGFILE

Actions (query "a"): c opens a TCP connection to s:p for the id and answers
"OK:"; t answers "OK:" NUMBER LF LIFETIME LF once the id has a tunnel; r
answers "OK:" and what the target sent (waiting up to a second for it); w
sends the POST body on; s answers "OK:" when data waits (up to ten seconds),
"NO:" otherwise; l answers "OK:"; x closes the tunnel. Every request names its
tunnel with "port". Each request adds a line "action port body-length" to LOGFILE.
"""
import http.server
import select
import socket
import sys
import threading
import urllib.parse

LIFETIME = 60
LOG = "/dev/null"
TUNNELS = {}   # number -> socket
IDS = {}       # id -> number
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, data):
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        q = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))
        n = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(n) if n else b""
        a = q.get("a")
        with LOCK:
            with open(LOG, "a") as f:
                f.write("%s %s %d\n" % (a, q.get("port"), len(body)))
        if a == "c":
            s = socket.create_connection((q["s"], int(q["p"])))
            with LOCK:
                number = len(TUNNELS) + 1
                TUNNELS[number] = s
                IDS[q["id"]] = number
            self.answer(b"OK:")
            return
        if a == "t":
            with LOCK:
                number = IDS.get(q.get("id"))
            self.answer(b"OK:%d\n%d\n" % (number, LIFETIME) if number else b"ER:no tunnel yet")
            return
        with LOCK:
            s = TUNNELS.get(int(q.get("port", "0")))
        if s is None:
            self.answer(b"ER:")
            return
        if a == "r":
            ready, _, _ = select.select([s], [], [], 1.0)
            data = b""
            while ready and len(data) < (4 << 20):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
                ready, _, _ = select.select([s], [], [], 0)
            self.answer(b"OK:" + data)
        elif a == "w":
            s.sendall(body)
            self.answer(b"OK:")
        elif a == "s":
            ready, _, _ = select.select([s], [], [], 10.0)
            self.answer(b"OK:" if ready else b"NO:")
        elif a == "l":
            self.answer(b"OK:")
        elif a == "x":
            # shutdown first: a poll of another thread may still hold the socket open
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
            self.answer(b"OK:")
        else:
            self.answer(b"XX:unknown action")

    do_GET = do_POST = handle_any


if __name__ == "__main__":
    LIFETIME = int(sys.argv[2])
    LOG = sys.argv[3]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    server.serve_forever()
