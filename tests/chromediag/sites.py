#!/usr/bin/env python3
"""Local test sites for the browser diagnosis, standard library only.

Usage: sites.py DIR [LIFETIME_SECONDS]

Makes a throw-away CA and a leaf for 127.0.0.1 and localhost with the openssl
command (P-256, so it takes milliseconds), and a user NSS database at
DIR/home/.pki/nssdb that trusts the CA (certutil), which is where the browser
on Linux looks for the user's own trust anchors when HOME is DIR/home. Then it
serves the same pages over plain HTTP and over HTTPS on 127.0.0.1, holds one
more port bound but not listening (a connection to it is refused at once),
prints "SITES <http> <https> <closed>" and serves until its standard input
closes or LIFETIME_SECONDS (default 900) pass. Every request is appended to
DIR/requests.log as "<scheme> <path>".

Pages (the same on both schemes; the exact counts are what the page does
when it loads once):
  /clean          200, no errors
  /console        200; console.error twice and console.assert(false) once
                  (three console errors); two uncaught exceptions, a
                  TypeError and then a ReferenceError
  /subfail        200; a script that answers 404, an image that answers 404,
                  and an image from the closed port (connection refused)
  /redirect       301 -> /redirect/2, 302 -> /landed (200)
  /stall          200 document whose image never arrives: the headers of
                  /stall/sub are sent with a length, the body never is
  /stall-doc      200 document without a length whose connection stays open
                  after the first part of the body
  /status/<code>  an HTML document with that status (404, 500, ...)
  /popups         200; once loaded it opens two popups (/clean, /landed)
                  and then sends the top frame to /elsewhere
  /huge           200, 8 MiB of HTML with a length (/huge/<MiB> for another
                  size, 1 to 64)
  /landed, /elsewhere   200 plain pages
  anything else   404 text
"""

import http.server
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

STOP = threading.Event()
LOG_LOCK = threading.Lock()


def run(*args):
    subprocess.run(list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_pki(d):
    pki = os.path.join(d, "pki")
    os.makedirs(pki, exist_ok=True)
    ca_key, ca_pem = os.path.join(pki, "ca.key"), os.path.join(pki, "ca.pem")
    key, csr, pem = (os.path.join(pki, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=kovra sites test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ext = os.path.join(pki, "leaf.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    nssdb = os.path.join(d, "home", ".pki", "nssdb")
    os.makedirs(nssdb, exist_ok=True)
    run("certutil", "-N", "-d", "sql:" + nssdb, "--empty-password")
    # "C,,": a trusted issuer of server certificates, nothing else.
    run("certutil", "-A", "-d", "sql:" + nssdb, "-n", "kovra sites test CA", "-t", "C,,", "-i", ca_pem)
    return pem, key


def page(title, body="", script=""):
    return ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head>\n"
            "<body><h1>%s</h1>%s%s</body></html>\n" % (title, title, body, script)).encode()


def handler_for(scheme, closed_port, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, body, ctype="text/html; charset=utf-8", extra=()):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def hold(self):
            # Keeps the connection open without sending anything more, until
            # the sites stop or the peer goes away.
            self.close_connection = True
            self.connection.settimeout(0.2)
            while not STOP.is_set():
                try:
                    if self.connection.recv(1) == b"":
                        return
                except socket.timeout:
                    continue
                except OSError:
                    return

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with LOG_LOCK, open(log_path, "a") as f:
                f.write("%s %s\n" % (scheme, self.path))
            if path == "/clean":
                return self.send(200, page("clean", "<p>kovra-site-clean</p>"))
            if path in ("/landed", "/elsewhere"):
                return self.send(200, page(path[1:], "<p>kovra-site-%s</p>" % path[1:]))
            if path == "/console":
                return self.send(200, page(
                    "console", "<p>kovra-site-console</p>",
                    "<script>console.error('first');console.error('second');console.assert(false,'third');</script>"
                    "<script>null.property;</script>"
                    "<script>notDefinedAnywhere();</script>"))
            if path == "/subfail":
                return self.send(200, page(
                    "subfail", "<p>kovra-site-subfail</p><img src=\"/missing.png\">"
                    "<img src=\"http://127.0.0.1:%d/refused.png\">" % closed_port,
                    "<script src=\"/missing.js\"></script>"))
            if path == "/redirect":
                return self.send(301, b"", extra=[("Location", "/redirect/2")])
            if path == "/redirect/2":
                return self.send(302, b"", extra=[("Location", "/landed")])
            if path == "/stall":
                return self.send(200, page("stall", "<p>kovra-site-stall</p><img src=\"/stall/sub\">"))
            if path == "/stall/sub":
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", "4096")
                self.end_headers()
                self.wfile.flush()
                return self.hold()
            if path == "/stall-doc":
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"<!DOCTYPE html>\n<html><head><title>stall-doc</title></head><body>"
                                 b"<p>kovra-site-stall-doc</p>\n")
                self.wfile.flush()
                return self.hold()
            if path.startswith("/status/") and path[8:].isdigit() and 200 <= int(path[8:]) <= 599:
                code = int(path[8:])
                return self.send(code, page("status %d" % code, "<p>kovra-site-status-%d</p>" % code))
            if path == "/popups":
                return self.send(200, page(
                    "popups", "<p>kovra-site-popups</p>",
                    "<script>addEventListener('load',()=>{window.open('/clean');window.open('/landed');"
                    "setTimeout(()=>{top.location.href='/elsewhere';},0);});</script>"))
            if path == "/download/file":
                # Always an attachment: a browser that may save files saves it.
                return self.send(200, b"kovra-site-download\n", "application/octet-stream",
                                 extra=[("Content-Disposition", 'attachment; filename="kovra-download.bin"')])
            if path == "/download/anchor":
                return self.send(200, page(
                    "download-anchor", "<p>kovra-site-download-anchor</p>",
                    "<script>addEventListener('load',()=>{const a=document.createElement('a');"
                    "a.href='/download/file?via=anchor';a.download='kovra-anchor.bin';"
                    "document.body.appendChild(a);a.click();});</script>"))
            if path == "/download/popup":
                return self.send(200, page(
                    "download-popup", "<p>kovra-site-download-popup</p>",
                    "<script>addEventListener('load',()=>{window.open('/download/file?via=popup');});</script>"))
            if path == "/huge" or (path.startswith("/huge/") and path[6:].isdigit() and 1 <= int(path[6:]) <= 64):
                mib = 8 if path == "/huge" else int(path[6:])
                head = b"<!DOCTYPE html>\n<html><head><title>huge</title></head><body><p>kovra-site-huge</p>\n"
                tail = b"</body></html>\n"
                line = b"<p>" + b"x" * 1017 + b"</p>\n"  # 1 KiB
                fill = mib * 1024 * 1024 - len(head) - len(tail)
                body = head + line * (fill // len(line)) + b"y" * (fill % len(line)) + tail
                return self.send(200, body)
            return self.send(404, b"not found\n", "text/plain")

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass  # a browser that gives up on a connection is no fault of the sites


def main():
    d = sys.argv[1]
    lifetime = float(sys.argv[2]) if len(sys.argv) > 2 else 900.0
    pem, key = make_pki(d)
    log_path = os.path.join(d, "requests.log")
    open(log_path, "w").close()
    # Bound, never listening: the kernel refuses every connection to it.
    closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    closed.bind(("127.0.0.1", 0))
    closed_port = closed.getsockname()[1]
    plain = Server(("127.0.0.1", 0), handler_for("http", closed_port, log_path))
    tls = Server(("127.0.0.1", 0), handler_for("https", closed_port, log_path))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem, key)
    # The handshake runs in the request's own thread, so a client that stalls
    # in it holds up nobody else.
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    print("SITES %d %d %d" % (plain.server_address[1], tls.server_address[1], closed_port), flush=True)
    # Ends when the test closes our standard input, or at the latest after
    # the lifetime, so a lost test never leaves the sites behind.
    def watch_stdin():
        try:
            sys.stdin.buffer.read()
        finally:
            STOP.set()
    threading.Thread(target=watch_stdin, daemon=True).start()
    STOP.wait(lifetime)
    STOP.set()
    time.sleep(0.25)  # let held connections see the stop
    os._exit(0)


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        print("ERROR %s: %s" % (" ".join(e.cmd[:2]), (e.stderr or b"").decode(errors="replace").strip()),
              flush=True)
        sys.exit(1)
