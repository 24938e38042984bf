#!/usr/bin/env python3
"""A WebSocket server on python3-websockets for the WebSocket client tests.

Usage: ws_peer.py PORT [CERT KEY]   (with CERT and KEY: wss)

Paths:
  /echo    every message comes back as it came (text or binary)
  /frag    answers each message with its text sent back in three fragments
  /ping    pings the client with b"abc" and sends "pong seen" once the pong arrives
  /close   closes with code 4001 and reason "bye" after the first message
  /proto   accepts the subprotocols "chat" and "superchat"
  /stream  sends numbered messages without pause until the connection ends
  /hub     a fake SignalR hub: handshake, then answers each invocation (see below)
Each message of /hub is a JSON record ended by the byte 0x1E. After the
handshake {"protocol":"json","version":1} it answers {} ; an invocation of
"Add" with two numbers gets a completion with their sum, "Echo" a
completion with its first argument, "Fail" a completion with an error, and
"Notify" an invocation of "Notified" back with its arguments; a ping is
answered with a ping; a close ends the connection.
"""
import asyncio
import json
import sys

import websockets

RS = "\x1e"


async def hub(ws):
    async for message in ws:
        for record in message.split(RS):
            if not record:
                continue
            m = json.loads(record)
            if "protocol" in m:
                ok = m == {"protocol": "json", "version": 1}
                await ws.send(("{}" if ok else json.dumps({"error": "bad handshake"})) + RS)
                continue
            t = m.get("type")
            if t == 1:
                target, args = m["target"], m.get("arguments", [])
                inv = m.get("invocationId")
                if target == "Add":
                    await ws.send(json.dumps({"type": 3, "invocationId": inv, "result": args[0] + args[1]}) + RS)
                elif target == "Echo":
                    await ws.send(json.dumps({"type": 3, "invocationId": inv, "result": args[0]}) + RS)
                elif target == "Fail":
                    await ws.send(json.dumps({"type": 3, "invocationId": inv, "error": "it failed"}) + RS)
                elif target == "Notify":
                    await ws.send(json.dumps({"type": 1, "target": "Notified", "arguments": args}) + RS)
            elif t == 6:
                await ws.send(json.dumps({"type": 6}) + RS)
            elif t == 7:
                await ws.close()
                return


async def handler(ws, path):
    if path == "/echo":
        async for message in ws:
            await ws.send(message)
    elif path == "/frag":
        async for message in ws:
            text = message if isinstance(message, str) else message.decode()
            third = max(1, len(text) // 3)
            await ws.send([text[:third], text[third:2 * third], text[2 * third:]])
    elif path == "/ping":
        waiter = await ws.ping(b"abc")
        await waiter
        await ws.send("pong seen")
        async for _ in ws:
            pass
    elif path == "/close":
        await ws.recv()
        await ws.close(4001, "bye")
    elif path == "/proto":
        await ws.send("protocol " + str(ws.subprotocol))
        async for _ in ws:
            pass
    elif path == "/stream":
        n = 0
        try:
            while True:
                await ws.send("message %d " % n + "x" * (n % 3000))
                n += 1
        except websockets.ConnectionClosed:
            pass
    elif path == "/hub":
        await hub(ws)


def select_subprotocol(client, server):
    for p in client:
        if p in server:
            return p
    return None


async def main(port, context):
    async with websockets.serve(handler, "127.0.0.1", port, subprotocols=["chat", "superchat"],
                                select_subprotocol=select_subprotocol, max_size=None, ssl=context):
        await asyncio.Future()


if __name__ == "__main__":
    context = None
    if len(sys.argv) > 3:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    asyncio.run(main(int(sys.argv[1]), context))
