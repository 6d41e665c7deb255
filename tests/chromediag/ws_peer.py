#!/usr/bin/env python3
"""An independent WebSocket server for the client's tests, standard library only.

Usage: ws_peer.py HANDSHAKE HEX [echo|devtools|browser:FAULT]

Listens on 127.0.0.1 (port printed as "port N"), takes one connection,
checks the client's opening request line by line, answers it the way
HANDSHAKE says, sends the bytes of HEX verbatim (frames a browser never
sends included), then reads the client's frames until a close frame or end
of stream, printing one line per frame. With "echo", a text frame is sent
back unmasked; with "devtools", each text frame is read as a DevTools
command and answered by its method (see devtools()); with "browser:FAULT",
as a browser answers the diagnosis's session setup, with the one fault
named (see browser()). Every socket wait is bounded, so the peer always ends.
"""
import base64
import hashlib
import json
import socket
import struct
import sys

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def out(line):
    print(line, flush=True)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def check_request(head):
    lines = head.decode("latin-1").split("\r\n")
    want = ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"]
    fields = [line.split(": ", 1) for line in lines[1:]]
    if not lines[0].startswith("GET ") or not lines[0].endswith(" HTTP/1.1"):
        return None, "bad request line " + lines[0]
    if [f[0] for f in fields] != want:
        return None, "bad header list %r" % [f[0] for f in fields]
    values = dict(fields)
    if values["Upgrade"] != "websocket" or values["Connection"] != "Upgrade":
        return None, "bad upgrade headers"
    if values["Sec-WebSocket-Version"] != "13" or len(base64.b64decode(values["Sec-WebSocket-Key"])) != 16:
        return None, "bad key or version"
    return values["Sec-WebSocket-Key"], "request ok %s host=%s" % (lines[0].split(" ")[1], values["Host"])


def answer(mode, key):
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    status = "HTTP/1.1 101 Switching Protocols"
    headers = [("Upgrade", "websocket"), ("Connection", "Upgrade"), ("Sec-WebSocket-Accept", accept)]
    if mode == "token-list":
        headers[1] = ("connection", "keep-alive,  upgrade")
    elif mode == "no-accept":
        del headers[2]
    elif mode == "wrong-accept":
        headers[2] = ("Sec-WebSocket-Accept", base64.b64encode(b"x" * 20).decode())
    elif mode == "status-200":
        status = "HTTP/1.1 200 OK"
    elif mode == "no-upgrade":
        del headers[0]
    elif mode == "extensions":
        headers.append(("Sec-WebSocket-Extensions", "permessage-deflate"))
    elif mode == "silent":
        return b""
    return (status + "\r\n" + "".join("%s: %s\r\n" % h for h in headers) + "\r\n").encode()


def send_text(conn, payload):
    if len(payload) < 126:
        length = bytes([len(payload)])
    elif len(payload) < 65536:
        length = b"\x7e" + struct.pack(">H", len(payload))
    else:
        length = b"\x7f" + struct.pack(">Q", len(payload))
    conn.sendall(b"\x81" + length + payload)


def devtools(conn, payload):
    """Plays the browser's side of the protocol for the connection's tests."""
    out("cmd " + payload.decode())
    cmd = json.loads(payload)
    send = lambda obj: send_text(conn, json.dumps(obj).encode())
    method, ident = cmd["method"], cmd["id"]
    if method == "Echo":
        answer = {"id": ident, "extra": [1, 2]}
        if "params" in cmd:
            answer["result"] = cmd["params"]
        send(answer)
    elif method == "Fail":
        send({"id": ident, "error": {"code": -32601, "message": "secret page text"}})
    elif method == "Events":
        send({"method": "Page.a", "sessionId": "S1", "params": {"n": 1}})
        send({"method": "Page.b", "sessionId": "S2", "params": {"n": 2}})
        send({"method": "Target.c", "params": {"n": 3}})
        send({"sessionId": "S1", "params": {"n": 5}})
        send({"method": "Page.d", "SessionID": "S1", "params": {"n": 4}})
        send({"id": 999, "result": {}})
        send({"id": ident, "result": {}})
        send({"id": ident, "result": {"dup": True}})
    elif method == "Garbage":
        send_text(conn, b"not json")
    elif method == "Close":
        conn.sendall(b"\x88\x00")
        conn.close()
        raise EOFError
    # "Hang" and anything else: no answer.


def browser(conn, payload, fault):
    """Answers the session setup the way a browser does, but for one fault:
    old (a product of major version 111), no-page (no page target),
    two-pages, no-session (an attach answer without a session id),
    setup-fails (Runtime.enable is refused), downloads-stay (denying
    downloads is refused), or none."""
    out("cmd " + payload.decode())
    cmd = json.loads(payload)
    answer = {"id": cmd["id"]}
    if "sessionId" in cmd:
        answer["sessionId"] = cmd["sessionId"]
    method = cmd["method"]
    page = {"targetId": "PAGE1", "type": "page", "title": "", "url": "about:blank", "attached": False}
    if method == "Browser.getVersion":
        product = "HeadlessChrome/111.0.5563.64" if fault == "old" else "HeadlessChrome/126.0.6478.126"
        answer["result"] = {"product": product, "protocolVersion": "1.3", "revision": "@x",
                            "userAgent": "x", "jsVersion": "x"}
    elif method == "Target.getTargets":
        infos = [{"targetId": "B1", "type": "browser"}]
        if fault == "two-pages":
            infos += [page, dict(page, targetId="PAGE2")]
        elif fault != "no-page":
            infos.append(page)
        answer["result"] = {"targetInfos": infos}
    elif method == "Target.attachToTarget":
        answer["result"] = {} if fault == "no-session" else {"sessionId": "S1"}
    elif method == "Runtime.enable" and fault == "setup-fails":
        answer["error"] = {"code": -32000, "message": "refused"}
    elif method == "Browser.setDownloadBehavior" and fault == "downloads-stay":
        answer["error"] = {"code": -32000, "message": "refused"}
    else:
        answer["result"] = {}
    send_text(conn, json.dumps(answer).encode())


def main():
    mode, script = sys.argv[1], bytes.fromhex(sys.argv[2])
    behaviour = sys.argv[3] if len(sys.argv) > 3 else ""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    out("port %d" % listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.settimeout(10)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += read_exact(conn, 1)
    key, verdict = check_request(head[:-4])
    out(verdict)
    if key is None:
        return
    conn.sendall(answer(mode, key) + script)
    try:
        while True:
            b0, b1 = read_exact(conn, 2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", read_exact(conn, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", read_exact(conn, 8))[0]
            if not b1 & 0x80:
                out("unmasked frame")
                return
            mask = read_exact(conn, 4)
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(read_exact(conn, n)))
            op = b0 & 0x0F
            # Long payloads are summarised: the test reads this output only
            # after the run, so it must stay well under a pipe's buffer.
            shown = payload.hex() if n <= 256 else "%d:%s" % (n, hashlib.sha256(payload).hexdigest())
            out("frame fin=%d op=%d payload=%s" % (b0 >> 7, op, shown))
            if op == 8:
                return
            if behaviour == "echo" and op == 1:
                send_text(conn, payload)
            elif behaviour == "devtools" and op == 1:
                devtools(conn, payload)
            elif behaviour.startswith("browser:") and op == 1:
                browser(conn, payload, behaviour[len("browser:"):])
    except EOFError:
        out("eof")
    except socket.timeout:
        out("timeout")


if __name__ == "__main__":
    main()
