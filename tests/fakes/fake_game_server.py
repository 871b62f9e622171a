#!/usr/bin/env python3
"""A fake game server for the end-to-end tests (Python 3 standard library).

Listens on 127.0.0.1 on an ephemeral port and prints "PORT <n>" on standard
output once it accepts connections. With --tls CERT KEY it speaks TLS. Every
request it reads is stored byte for byte (head and body, exactly as
received) as <record-dir>/<n>.http, numbered in arrival order, before it is
answered, so a test can read what was sent as soon as it has the answer.

Each connection carries one request; the answer ends with closing the
connection. Answers come from small handlers registered with @route(path);
a handler gets the parsed request and returns the raw answer bytes, or None
when it has dealt with the connection itself.

Test paths:
  /__raw?<percent-encoded bytes>  sends exactly those bytes
  /__echo                          200 with the received request as body
  /__silent                        reads the request and never answers
  /__slow                          answers in pieces with short pauses
"""

import argparse
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

MAX_HEAD = 1 << 20
ROUTES = {}


def route(path):
    def register(handler):
        ROUTES[path] = handler
        return handler
    return register


class Request:
    def __init__(self, raw, method, target, version, headers, body):
        self.raw = raw              # bytes exactly as received
        self.method = method        # str (latin-1)
        self.target = target        # request target as sent
        self.version = version
        self.headers = headers      # [(name, value)] in order, as sent
        self.body = body            # bytes
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path or "/"
        self.query = parts.query

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def response(code, body=b"", headers=(), reason="OK"):
    """A complete answer with Content-Length."""
    head = "HTTP/1.1 %d %s\r\n" % (code, reason)
    for key, value in list(headers) + [("Content-Length", str(len(body)))]:
        head += "%s: %s\r\n" % (key, value)
    return (head + "\r\n").encode("latin-1") + body


@route("/__raw")
def raw_answer(req, conn):
    return urllib.parse.unquote_to_bytes(req.query)


@route("/__echo")
def echo(req, conn):
    return response(200, req.raw, [("Content-Type", "application/octet-stream")])


@route("/__silent")
def silent(req, conn):
    # Hold the connection open without a word until the client gives up.
    conn.settimeout(60)
    try:
        while conn.recv(4096):
            pass
    except (OSError, ssl.SSLError):
        pass
    return None


@route("/__slow")
def slow(req, conn):
    pieces = [b"HTTP/1.1 200 OK\r\nContent-", b"Length: 10\r\n\r\n01234", b"56789"]
    for piece in pieces:
        conn.sendall(piece)
        time.sleep(0.05)
    return None


def not_found(req, conn):
    return response(404, b"no such page", [("Content-Type", "text/plain")], "Not Found")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        if self.server.tls is not None:
            try:
                conn = self.server.tls.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                return  # the client refused the certificate
        conn.settimeout(30)
        try:
            req = self.read_request(conn)
            if req is None:
                return
            self.server.record(req.raw)
            answer = ROUTES.get(req.path, not_found)(req, conn)
            if answer:
                conn.sendall(answer)
        except (OSError, ssl.SSLError, ValueError, IndexError):
            pass  # a broken request or a client that went away
        finally:
            try:
                conn.close()
            except OSError:
                pass

    @staticmethod
    def read_request(conn):
        reader = conn.makefile("rb")
        raw = b""
        line = reader.readline(MAX_HEAD)
        while line in (b"\r\n", b"\n"):
            raw += line
            line = reader.readline(MAX_HEAD)
        if not line:
            return None
        raw += line
        words = line.decode("latin-1").split()
        headers = []
        while True:
            line = reader.readline(MAX_HEAD)
            raw += line
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        req = Request(raw, words[0], words[1] if len(words) > 1 else "",
                      words[2] if len(words) > 2 else "", headers, b"")
        length = req.header("Content-Length")
        if length is not None:
            req.body = reader.read(max(0, int(length)))
            req.raw += req.body
        return req


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, tls, record_dir):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = tls
        self.record_dir = record_dir
        self.lock = threading.Lock()
        self.count = 0

    def record(self, raw):
        if self.record_dir is None:
            return
        with self.lock:
            self.count += 1
            name = os.path.join(self.record_dir, "%06d.http" % self.count)
            with open(name + ".tmp", "wb") as out:
                out.write(raw)
            os.rename(name + ".tmp", name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--record-dir")
    args = parser.parse_args()
    tls = None
    if args.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls[0], args.tls[1])
    server = Server(tls, args.record_dir)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
