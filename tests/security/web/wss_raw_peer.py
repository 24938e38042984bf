#!/usr/bin/env python3
"""A scripted WebSocket server over TLS for the WebSocket client tests, for
what python3-websockets does not do: it answers the opening handshake by
hand and then follows the path of the request.

Usage: wss_raw_peer.py PORT CERT KEY

Paths:
  /ping-reset  reads nothing more from the client; after 0.5 s sends a ping,
               after 0.5 s more resets the connection (unread bytes pending,
               so the kernel answers with RST)
  /close-once-<name>
               the first connection to that path has a close frame (1000)
               come in the same write as the answer, later ones nothing;
               each then waits for the client to end it
  /end-<how>-<name>
               the first connection to that path ends with its answer:
               how is "half-reset" (half a frame header, then a reset),
               "close-reset" (a close frame (1000), then a reset) or
               "half-fin" (half a frame header, then an orderly end); later
               ones get the answer only and wait for the client to end them
"""
import base64
import fcntl
import hashlib
import socket
import ssl
import struct
import sys
import termios
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
CLOSE_1000 = b"\x88\x02\x03\xe8"
seen_paths = set()
seen_lock = threading.Lock()


def await_acked(conn, limit=10.0):
    """Waits (up to limit seconds) until the peer has acknowledged every byte
    sent on conn: the send queue holds nothing unacknowledged (SIOCOUTQ)."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        queued = struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]
        if queued == 0:
            return
        time.sleep(0.001)


def read_head(conn):
    head = b""
    while b"\r\n\r\n" not in head:
        piece = conn.recv(4096)
        if not piece:
            return None
        head += piece
    return head.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def serve(conn):
    try:
        head = read_head(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        path = lines[0].split(" ")[1]
        key = ""
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        answer = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode()
        if path.startswith("/close-once-"):
            with seen_lock:
                first = path not in seen_paths
                seen_paths.add(path)
            conn.sendall(answer + (CLOSE_1000 if first else b""))
            conn.settimeout(30)
            while conn.recv(4096):
                pass
            return
        if path.startswith("/end-"):
            how = path.split("-")[1] + "-" + path.split("-")[2]
            with seen_lock:
                first = path not in seen_paths
                seen_paths.add(path)
            if first:
                tail = CLOSE_1000 if how == "close-reset" else b"\x82\x7e\x10"
                conn.sendall(answer + tail)
                # What was sent reaches the client before the reset, which
                # drops what the socket still holds: however busy the
                # machine, the reset waits until the client has it all.
                await_acked(conn)
                if how.endswith("-reset"):
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            conn.sendall(answer)
            conn.settimeout(30)
            while conn.recv(4096):
                pass
            return
        conn.sendall(answer)
        if path == "/ping-reset":
            time.sleep(0.5)
            conn.sendall(b"\x89\x03abc")
            time.sleep(0.5)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    finally:
        conn.close()


def main(port, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    while True:
        raw, _ = listener.accept()
        raw.settimeout(10)

        def start(raw=raw):
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn)

        threading.Thread(target=start, daemon=True).start()


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3])
