#!/usr/bin/env python3
"""A small HTTP/1.1 server on Python's http.server for the HTTP client tests.

Usage: http_peer.py PORT [CERT KEY]   (with CERT and KEY: HTTPS)

Routes (any method unless said):
  /hello                 200, "hello world" with Content-Length
  /chunked               200, chunked body "Wikipedia in\r\n\r\nchunks." with a trailer
  /echo                  200, JSON: method, path, headers (list of pairs), body (hex)
  /redirect?code=N&to=U  N with Location U
  /retry?n=K&key=S       503 with Retry-After 1 the first K times for key S, then 200 "done"
  /gateway?n=K&key=S     502 the first K times for key S, then 200 "done"
  /basic                 401 with a Basic challenge unless the header is bob:s3cret
  /digest?alg=A          401 with a Digest challenge (A: MD5, SHA-256) unless answered
                         correctly for bob:s3cret; 200 "digest ok" then
  /cookie                302 to /echo, setting the cookie sid=42 with attributes
  /close                 200 without a length; the body ends with the connection
  /torn                  200 without a length, "until the cut", then over TLS the first bytes of
                         a record and the end of the connection
  /chunkedcut?fin=F&rst=R&at=A  200, chunked, one chunk "Wiki", then the end of the connection
                         where the next chunk belongs (over TLS: close_notify first unless F is 1);
                         with R 1 a reset instead; A "last": after the last chunk's size line,
                         A "crlf": between the chunk's data and its CRLF
  /stall?len=L&first=F&pause=P&chunked=C  200, a body of L bytes "ABC...ZABC..." with
                         Content-Length (with C 1: as one chunk; with C "close": no length,
                         the body ends with the connection); F bytes of it, a pause of P
                         seconds, then the rest
  /trailerstall?pause=P  200, chunked "ABCDE", then the trailer field X-Tr cut after its
                         colon, a pause of P seconds, and its value "x" with the end
  /count?key=S           200, how many times /count was asked for key S
  /chunked10             an HTTP/1.0 200 with keep-alive and a chunked body "hello"; the
                         connection stays open
  /connections           200, the number of connections accepted so far
  /status?code=N         N with a short body naming it
  /tls                   200, "reused" when the TLS session was resumed, else "new"
"""
import hashlib
import http.server
import json
import os
import socket
import struct
import sys
import time
import threading
import urllib.parse

USER, PASSWORD, REALM = "bob", "s3cret", "test realm"
COUNTS = {}
LOCK = threading.Lock()
CONNECTIONS = [0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        with LOCK:
            CONNECTIONS[0] += 1

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length", "0") or 0)
        if n:
            return self.rfile.read(n)
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send(self, code, data=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        data = self.body()
        p = url.path
        if p == "/hello":
            self.send(200, b"hello world")
        elif p == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Check")
            self.end_headers()
            for piece in (b"Wiki", b"pedia in\r\n\r\n", b"chunks."):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\nX-Check: yes\r\n\r\n")
        elif p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()], "body": data.hex()}
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p == "/redirect":
            self.send(int(q.get("code", "302")), b"moved", [("Location", q.get("to", "/echo"))])
        elif p in ("/retry", "/gateway"):
            key = p + q.get("key", "")
            with LOCK:
                COUNTS[key] = COUNTS.get(key, 0) + 1
                n = COUNTS[key]
            if n <= int(q.get("n", "1")):
                if p == "/retry":
                    self.send(503, b"busy", [("Retry-After", q.get("after", "1"))])
                else:
                    self.send(502, b"bad gateway")
            else:
                self.send(200, b"done after %d" % n)
        elif p == "/basic":
            import base64
            want = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == want:
                self.send(200, b"basic ok")
            else:
                self.send(401, b"who are you", [("WWW-Authenticate", f'Basic realm="{REALM}"')])
        elif p == "/digest":
            self.digest(q.get("alg", "MD5"))
        elif p == "/cookie":
            self.send(302, b"", [("Set-Cookie", "sid=42; Path=/; HttpOnly; Max-Age=60"), ("Location", "/echo")])
        elif p == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
        elif p == "/torn":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the cut")
            if hasattr(self.connection, "unwrap"):
                # Past the session: a record header announcing 64 bytes and 3 of them.
                raw = socket.socket(fileno=os.dup(self.connection.fileno()))
                raw.sendall(b"\x17\x03\x03\x00\x40\x01\x02\x03")
                raw.close()
            self.close_connection = True
        elif p == "/chunkedcut":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write({"last": b"4\r\nWiki\r\n0\r\n", "crlf": b"4\r\nWiki"}.get(q.get("at"), b"4\r\nWiki\r\n"))
            if q.get("rst") == "1":
                time.sleep(0.2)  # the chunk is read before the reset
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.connection.close()
            elif hasattr(self.connection, "unwrap") and q.get("fin") != "1":
                self.connection.settimeout(5)
                try:
                    self.connection.unwrap()  # close_notify, then the peer's answer
                except OSError:
                    pass
            self.close_connection = True
        elif p == "/stall":
            length, first = int(q.get("len", "2500")), int(q.get("first", "1000"))
            body = bytes(65 + i % 26 for i in range(length))
            chunked = q.get("chunked") == "1"
            self.send_response(200)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
                head, tail = b"%x\r\n" % length, b"\r\n0\r\n\r\n"
            elif q.get("chunked") == "close":
                self.send_header("Connection", "close")
                head, tail = b"", b""
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(length))
                head, tail = b"", b""
            self.end_headers()
            self.wfile.write(head + body[:first])
            time.sleep(float(q.get("pause", "1.6")))
            self.wfile.write(body[first:] + tail)
        elif p == "/trailerstall":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nABCDE\r\n0\r\nX-Tr: ")
            time.sleep(float(q.get("pause", "1.6")))
            self.wfile.write(b"x\r\n\r\n")
        elif p == "/count":
            with LOCK:
                key = "/count" + q.get("key", "")
                COUNTS[key] = COUNTS.get(key, 0) + 1
                n = COUNTS[key]
            self.send(200, str(n).encode())
        elif p == "/chunked10":
            self.wfile.write(b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"5\r\nhello\r\n0\r\n\r\n")
        elif p == "/port":
            self.send(200, str(self.server.server_address[1]).encode())
        elif p == "/connections":
            self.send(200, str(CONNECTIONS[0]).encode())
        elif p == "/tls":
            reused = getattr(self.connection, "session_reused", False)
            self.send(200, b"reused" if reused else b"new")
        elif p == "/status":
            code = int(q.get("code", "404"))
            self.send(code, b"status %d body" % code)
        else:
            self.send(404, b"no such page")

    def digest(self, alg):
        h = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}[alg]

        def H(s):
            return h(s.encode()).hexdigest()

        nonce, opaque = "dcd98b7102dd2f0e8b11d0f600bfb0c093", "5ccc069c403ebaf9f0171e9517f40e41"
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Digest "):
            items = {}
            for part in urllib.request.parse_http_list(auth[7:]):
                k, _, v = part.partition("=")
                items[k.strip()] = v.strip().strip('"')
            ha1 = H(f"{USER}:{REALM}:{PASSWORD}")
            ha2 = H(f"{self.command}:{items.get('uri', '')}")
            want = H(f"{ha1}:{nonce}:{items.get('nc')}:{items.get('cnonce')}:{items.get('qop')}:{ha2}")
            if (items.get("response") == want and items.get("username") == USER
                    and items.get("uri") == self.path and items.get("opaque") == opaque):
                self.send(200, b"digest ok")
                return
        challenge = f'Digest realm="{REALM}", qop="auth,auth-int", algorithm={alg}, nonce="{nonce}", opaque="{opaque}"'
        self.send(401, b"digest needed", [("WWW-Authenticate", challenge)])

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


if __name__ == "__main__":
    import urllib.request  # noqa: F401  (parse_http_list)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
