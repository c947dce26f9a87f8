"""A scriptable cloud receiver for the stream client's tests.

Runs a WebSocket server on loopback (TLS when --cert/--key are given) and
reports what it sees as JSON lines on standard output; the test drives it
with JSON commands on standard input, one per line, applied to the newest
connection. Run with Debian's /usr/bin/python3 (python3-websockets 10.4).
"""

import argparse
import asyncio
import http
import json
import socket
import ssl
import sys
import threading
import time

import websockets
from websockets.frames import Close

state = {"reject": 0, "conn": None, "drop": False}


def emit(**kw):
    kw["t"] = time.monotonic()
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


async def process_request(path, headers):
    emit(ev="request", path=path, headers=[[k, v] for k, v in headers.raw_items()])
    if state["reject"]:
        return (http.HTTPStatus(state["reject"]), [], b"refused\n")
    return None


class EmittingProtocol(websockets.WebSocketServerProtocol):
    """Reports each message as soon as it is read off the connection, before
    any frame behind it: a pong that answers a ping sent after a message
    always comes after that message's event."""

    async def read_message(self):
        msg = await super().read_message()
        if isinstance(msg, bytes):
            emit(ev="msg", binary=True, size=len(msg), text=msg.decode("utf-8", "replace"))
        elif msg is not None:
            emit(ev="msg", binary=False, size=len(msg), text=msg)
        return msg


async def handler(ws, path):
    state["conn"] = ws
    emit(ev="open")
    if state["drop"]:
        # A receiver that accepts the upgrade and goes away at once.
        await ws.close(code=1001, reason="dropped")
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass
    rcvd = ws.close_rcvd
    emit(ev="closed",
         code=rcvd.code if rcvd else None,
         reason=rcvd.reason if rcvd else None)


async def ping(ws, data):
    try:
        waiter = await ws.ping(data.encode())
        await asyncio.wait_for(waiter, 5)
        emit(ev="pong", data=data)
    except Exception as e:  # noqa: BLE001 - report any failure to the test
        emit(ev="pong_failed", error=str(e))


async def close_without_code(ws):
    await ws.write_close_frame(Close(1005, ""), b"")
    await ws.wait_closed()


async def command(cmd):
    try:
        await run_command(cmd)
    except Exception as e:  # noqa: BLE001 - a command on a closed connection
        emit(ev="command_failed", cmd=cmd["cmd"], error=str(e))
    emit(ev="done", cmd=cmd["cmd"])


async def run_command(cmd):
    ws = state["conn"]
    c = cmd["cmd"]
    if c == "reject":
        state["reject"] = cmd["status"]
    elif c == "drop":
        state["drop"] = True
    elif c == "undrop":
        state["drop"] = False
    elif c == "send":
        await ws.send(cmd["text"])
    elif c == "sendbin":
        await ws.send(cmd["text"].encode())
    elif c == "sendfrag":
        await ws.send(iter(cmd["parts"]))
    elif c == "big":
        await ws.send("x" * cmd["size"])
    elif c == "ping":
        asyncio.ensure_future(ping(ws, cmd["data"]))
    elif c == "pong":
        await ws.pong(b"unasked")
    elif c == "close":
        asyncio.ensure_future(ws.close(code=cmd["code"], reason=cmd.get("reason", "")))
    elif c == "close_nocode":
        asyncio.ensure_future(close_without_code(ws))
    elif c == "pause":
        ws.transport.pause_reading()
    elif c == "resume":
        ws.transport.resume_reading()


def read_commands(loop):
    for line in sys.stdin:
        line = line.strip()
        if line:
            asyncio.run_coroutine_threadsafe(command(json.loads(line)), loop)
    loop.call_soon_threadsafe(loop.stop)


async def main(args):
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["http/1.1"])
    # A small receive buffer, so that a receiver that stops reading stalls
    # the agent's writes after a few megabytes.
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    # A receiver restarted on the port of an earlier one (--port).
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    server = await websockets.serve(
        handler, sock=sock, ssl=ctx, process_request=process_request,
        create_protocol=EmittingProtocol,
        ping_interval=None, max_size=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    emit(ev="listening", port=port)
    threading.Thread(target=read_commands, args=(asyncio.get_running_loop(),),
                     daemon=True).start()
    await asyncio.Future()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.create_task(main(a))
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass
