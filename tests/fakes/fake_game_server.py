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
  /__trickle?every=S&for=T[&chunked=1]  an answer that does not end for T
                                   seconds, one byte every S seconds (body,
                                   or a chunk extension)
  /__redirect?to=L&code=C&cookie=S...  a redirect (302 by default) with
                                   Location L (none without "to") and one
                                   Set-Cookie per "cookie"
  /__hops?n=K[&abs=1]              K redirects to itself (absolute with abs)
                                   before "arrived"
  /__loop                          redirects to itself for ever
  /__control?key=value...          sets the game state (not recorded):
      mode=normal|maint|loggedout|afterlife|moved  where game pages
                                   redirect to (moved: /news.php)
      session=SID                  makes PHPSESSID=SID a logged-in session
      account=NAME:HASH            the login name and the md5 hex of its
                                   password (default tester, md5 "secret")
      challenge=HEX, challenges=N  the login page's challenge field, N times
      status=JSON, item=JSON       the api.php answers
      player=NAME:ID               one more player link for "/whois NAME"
      hold=1, hold=0               hangs every game page (all but the "/__"
                                   test paths) after recording it, until
                                   hold=0 (60 seconds at most)
      holdpath=PATH, holdpath=     hangs the requests for PATH only (as
                                   hold does), until holdpath is cleared
      slowstatus=SID:S             the status answers (api.php what=status)
                                   of session SID come after S seconds of
                                   silence (S=0: at once again)
      tricklestatus=SID:S          those answers trickle for S seconds, one
                                   byte every 0.2 s, and never end (S=0: at
                                   once again)
      itemtrickle=S                the item answers (api.php what=item)
                                   trickle for S seconds, one byte every
                                   0.2 s, and never end (S=0: at once again)

The game: "/" redirects to "/login.php" setting appserver=www1; GET
"/login.php" is the login page with its challenge; a POST of the login form
(response = md5(hash + ":" + challenge)) or of the browser form (field
"password") answers 302 to "/main.php" with Set-Cookie PHPSESSID (a new
session) and appserver; a failed login answers the page again. The game
pages (/main.php, /api.php, /submitnewchat.php, /actionbar.php) redirect to
"/maint.php" or "/afterlife.php" in those modes, and to "/login.php" when
logged out or without a session cookie.

CONNECT host:port (127.0.0.1 or localhost only) makes the fake an outbound
proxy: it answers 200 and relays bytes both ways. A request line with an
absolute URI of any host is served by path, as a plain proxy would pass it.
"""

import hashlib
import json

import argparse
import os
import re
import socket
import socketserver
import ssl
import struct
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


def hold_until_gone(conn, seconds=60):
    # Holds the connection open without a word until the client gives up
    # (60 seconds at most unless told).
    conn.settimeout(seconds)
    try:
        while conn.recv(4096):
            pass
    except (OSError, ssl.SSLError):
        pass


@route("/__silent")
def silent(req, conn):
    hold_until_gone(conn)
    return None


@route("/__slow")
def slow(req, conn):
    pieces = [b"HTTP/1.1 200 OK\r\nContent-", b"Length: 10\r\n\r\n01234", b"56789"]
    for piece in pieces:
        conn.sendall(piece)
        time.sleep(0.05)
    return None


# --- Peers that never finish: for the deadline of a whole exchange. ---

@route("/__trickle")
def trickle(req, conn):
    """An answer that never ends, one byte every `every` seconds (0.2 by
    default): body bytes after a long Content-Length, or with chunked=1 the
    bytes of a chunk extension that never ends. Stops when the client goes
    away, or after `for` seconds (120 by default)."""
    params = dict(query(req))
    every = float(params.get("every", "0.2"))
    stop = time.monotonic() + float(params.get("for", "120"))
    if params.get("chunked"):
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;ext="
    else:
        head = b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n"
    try:
        conn.sendall(head)
        while time.monotonic() < stop:
            time.sleep(every)
            conn.sendall(b"e")
    except (OSError, ssl.SSLError):
        pass
    return None


DEFAULT_STATUS = {
    "status": {"name": "Tester", "turnsplayed": "123", "ascensions": 4, "daysthisrun": "2", "pwd": "abc123"},
    "inventory": {"25": 3, "1657": "10"},
}


class Game:
    """The game's state; changed through /__control and by logins."""

    def __init__(self):
        self.lock = threading.Lock()
        self.mode = "normal"
        self.sessions = set()
        self.account = ("tester", hashlib.md5(b"secret").hexdigest())
        self.challenge = "0123abcd"
        self.challenges = 1
        self.status = json.dumps(DEFAULT_STATUS)
        self.item = '{"id":"1","name":"seal tooth"}'
        self.players = []
        self.logins = 0
        self.released = threading.Event()  # cleared while game pages hang
        self.released.set()
        self.held_path = None
        self.slow_status = {}  # session id -> seconds of silence
        self.trickle_status = {}  # session id -> seconds of trickling
        self.item_trickle = 0.0

    def control(self, pairs):
        with self.lock:
            for key, value in pairs:
                if key == "mode":
                    self.mode = value
                elif key == "session":
                    self.sessions.add(value)
                elif key == "account":
                    self.account = tuple(value.split(":", 1))
                elif key == "challenge":
                    self.challenge = value
                elif key == "challenges":
                    self.challenges = int(value)
                elif key in ("status", "item"):
                    setattr(self, key, value)
                elif key == "player":
                    self.players.append(tuple(value.split(":", 1)))
                elif key == "hold":
                    if value == "1":
                        self.released.clear()
                    else:
                        self.released.set()
                elif key == "holdpath":
                    self.held_path = value or None
                elif key in ("slowstatus", "tricklestatus"):
                    sid, _, seconds = value.partition(":")
                    slow = self.slow_status if key == "slowstatus" else self.trickle_status
                    slow[sid] = float(seconds or "0")
                elif key == "itemtrickle":
                    self.item_trickle = float(value)

    def wait_while_held(self, path):
        stop = time.monotonic() + 60
        while time.monotonic() < stop:
            with self.lock:
                if self.held_path != path:
                    return
            time.sleep(0.02)


GAME = Game()


def query(req):
    return urllib.parse.parse_qsl(req.query, keep_blank_values=True)


def form(req):
    return dict(urllib.parse.parse_qsl(req.body.decode("latin-1"), keep_blank_values=True, encoding="latin-1"))


def cookies(req):
    out = {}
    for piece in (req.header("Cookie") or "").split(";"):
        name, _, value = piece.strip().partition("=")
        out[name] = value
    return out


def redirect(location, set_cookies=(), code=302):
    headers = [("Location", location)] if location is not None else []
    return response(code, b"", headers + [("Set-Cookie", c) for c in set_cookies], "Found")


def html(text):
    return response(200, text.encode("latin-1"), [("Content-Type", "text/html")])


@route("/__control")
def control(req, conn):
    GAME.control(query(req))
    ACTIONBARS.control(urllib.parse.parse_qsl(req.query, keep_blank_values=True, encoding="latin-1"))
    return response(200, b"ok")


@route("/__redirect")
def redirect_answer(req, conn):
    pairs = query(req)
    to = [v for k, v in pairs if k == "to"]
    code = int(dict(pairs).get("code", "302"))
    return redirect(to[0] if to else None, [v for k, v in pairs if k == "cookie"], code)


@route("/__hops")
def hops(req, conn):
    params = dict(query(req))
    left = int((params.get("n", "0").split() or ["0"])[0])
    if left <= 0:
        return html("arrived")
    target = "/__hops?n=%d" % (left - 1)
    if params.get("abs"):
        target = "http://%s%s&abs=1" % (req.header("Host"), target)
    return redirect(target)


@route("/__loop")
def loop(req, conn):
    return redirect("/__loop")


def login_page(note=""):
    fields = '<input type=hidden name=challenge value="%s">' % GAME.challenge
    return html("<html><body>%s<form action=login.php method=post>%s"
                "<input name=loginname><input type=password name=password></form></body></html>"
                % (note, fields * GAME.challenges))


@route("/")
def front(req, conn):
    return redirect("/login.php", ["appserver=www1; path=/"])


@route("/login.php")
def login(req, conn):
    if req.method != "POST":
        return login_page()
    fields = form(req)
    name, hashed = GAME.account
    if "password" in fields:
        good = hashlib.md5(fields["password"].encode("latin-1")).hexdigest() == hashed
    else:
        expected = hashlib.md5(("%s:%s" % (hashed, fields.get("challenge", ""))).encode("latin-1")).hexdigest()
        good = fields.get("challenge") == GAME.challenge and fields.get("response") == expected
    if not good or fields.get("loginname") != name:
        return login_page("Login failed.")
    with GAME.lock:
        GAME.logins += 1
        session = "sess%d" % GAME.logins
        GAME.sessions.add(session)
    return redirect("/main.php", ["PHPSESSID=%s; path=/; httponly" % session, "appserver=www1; path=/"])


@route("/maint.php")
def maint(req, conn):
    return html("The game is down for maintenance.")


@route("/news.php")
def news(req, conn):
    return html("news")


@route("/afterlife.php")
def afterlife(req, conn):
    return html("Welcome to the afterlife.")


def game_page(handler):
    """A page of the game: only for a logged-in session in normal mode."""
    def guarded(req, conn):
        with GAME.lock:
            mode, sessions = GAME.mode, set(GAME.sessions)
        if mode == "maint":
            return redirect("/maint.php")
        if mode == "afterlife":
            return redirect("/afterlife.php")
        if mode == "moved":
            return redirect("/news.php")
        if mode == "loggedout" or cookies(req).get("PHPSESSID") not in sessions:
            return redirect("/login.php")
        return handler(req, conn)
    return guarded


@route("/main.php")
@game_page
def main_page(req, conn):
    return html("main page")


@route("/api.php")
@game_page
def api(req, conn):
    what = dict(query(req)).get("what", "")
    sid = cookies(req).get("PHPSESSID")
    with GAME.lock:
        silence = GAME.slow_status.get(sid, 0) if what.startswith("status") else 0
        trickle_for = GAME.trickle_status.get(sid, 0) if what.startswith("status") else 0
        if what == "item":
            trickle_for = GAME.item_trickle
    if silence:
        time.sleep(silence)
    if trickle_for:
        req.query = "every=0.2&for=%g" % trickle_for
        return trickle(req, conn)
    body = GAME.item if what == "item" else GAME.status
    return response(200, body.encode("latin-1"), [("Content-Type", "application/json")])


@route("/submitnewchat.php")
@game_page
def submit_chat(req, conn):
    graf = dict(query(req)).get("graf", "")
    if not graf.startswith("/whois "):
        return html("ok")
    name = graf[len("/whois "):]
    links = ['<a target=mainpane href="showplayer.php?who=%s">%s</a>' % (pid, n)
             for n, pid in GAME.players if n == name]
    return html("".join(links) or "<font color=red>Unknown player.</font>")


# ---------------------------------------------------------------------------
# The character's actionbar object (the state store's copy lives in it) and
# the switches that move the character's status on.
#
# /actionbar.php (a game page):
#   GET action=fetch   the stored text of the status's character, verbatim
#                      ("{}" when none was stored)
#   POST action=set    with the status's pwd: stores the field "bar"
#                      verbatim and answers "ok"; a wrong pwd answers
#                      "bad pwd" and stores nothing
#   anything else      the page "actionbar"
# /__control switches:
#   actionbar=TEXT            the stored text of the status's character
#   actionbar_answer=normal|maint|login|dropset
#                             maint and login redirect fetch and set to
#                             /maint.php or /login.php; dropset closes the
#                             connection of a set without an answer
#   advance=FIELD:N           adds N to the status's turnsplayed, daysthisrun
#                             or ascensions (keeping a text a text)

class Actionbars:
    def __init__(self):
        self.lock = threading.Lock()
        self.bars = {}
        self.answer = "normal"

    def control(self, pairs):
        with self.lock:
            for key, value in pairs:
                if key == "actionbar":
                    self.bars[character_name()] = value
                elif key == "actionbar_answer":
                    self.answer = value
                elif key == "advance":
                    advance_status(*value.split(":", 1))


ACTIONBARS = Actionbars()


def character_name():
    with GAME.lock:
        return json.loads(GAME.status).get("status", {}).get("name", "")


def advance_status(field, amount):
    with GAME.lock:
        status = json.loads(GAME.status)
        old = status["status"][field]
        new = int(old) + int(amount)
        status["status"][field] = str(new) if isinstance(old, str) else new
        GAME.status = json.dumps(status)


@route("/actionbar.php")
@game_page
def actionbar(req, conn):
    with ACTIONBARS.lock:
        answer = ACTIONBARS.answer
    if answer == "maint":
        return redirect("/maint.php")
    if answer == "login":
        return redirect("/login.php")
    name = character_name()
    if req.method == "POST" and form(req).get("action") == "set":
        if answer == "dropset":
            return None
        fields = form(req)
        with GAME.lock:
            pwd = json.loads(GAME.status).get("status", {}).get("pwd")
        if fields.get("pwd") != pwd:
            return html("bad pwd")
        with ACTIONBARS.lock:
            ACTIONBARS.bars[name] = fields.get("bar", "")
        return html("ok")
    if dict(query(req)).get("action") == "fetch":
        with ACTIONBARS.lock:
            text = ACTIONBARS.bars.get(name, "{}")
        return response(200, text.encode("latin-1"), [("Content-Type", "application/json")])
    return html("actionbar")


# ---------------------------------------------------------------------------
# Page road: game pages with the content-block layout, chat and the icon.
#
#   /__pages?layout=1|0       /main.php and /afterlife.php open their content
#                             block with the layout marker (off by default)
#   /fight.php, /choice.php   game pages with the content block
#   /logout.php               game page with the content block; ends the session
#   /bytes.php                game page holding NUL and bytes above 127
#   /newchatmessages.php      game page: a chat reply with one public message
#   /submitnewchat.php        besides "/whois": a chat reply whose message is
#                             the received graf, and "echo", the decoded query
#                             pairs in order
#   /favicon.ico              icon bytes, no session needed

LAYOUT_MARKER = "<div style='overflow: auto'><center><table"
BYTES_PAGE = b"<html><body>\x00caf\xe9 \xff\x80" + LAYOUT_MARKER.encode() + b"><tr><td>\x00</td></tr></table></center></div></body></html>"
ICON_BYTES = b"\x00\x00\x01\x00\x01\x00\x10\x10ICON\xff\xfe"
CHAT_REPLY = ('{"msgs":[{"type":"public","mid":"7","time":"1338991407","channel":"clan",'
              '"who":{"name":"Friend","id":"42"},"msg":"hello"}],"last":"7"}')


class Layout:
    on = False


def laid_out(text):
    return html("<html><head><title>Brelm</title></head><body>%s><tr><td>%s</td></tr></table></center></div>"
                "</body></html>" % (LAYOUT_MARKER, text))


@route("/__pages")
def pages_control(req, conn):
    Layout.on = dict(query(req)).get("layout") == "1"
    return response(200, b"ok")


def with_layout(plain, text):
    def handler(req, conn):
        return laid_out(text) if Layout.on else plain(req, conn)
    return handler


ROUTES["/main.php"] = with_layout(ROUTES["/main.php"], "main page")
ROUTES["/afterlife.php"] = with_layout(ROUTES["/afterlife.php"], "Welcome to the afterlife.")


@route("/fight.php")
@game_page
def fight_page(req, conn):
    return laid_out("You're fighting a monster.")


@route("/choice.php")
@game_page
def choice_page(req, conn):
    return laid_out("Make a choice.")


@route("/logout.php")
@game_page
def logout_page(req, conn):
    with GAME.lock:
        GAME.sessions.discard(cookies(req).get("PHPSESSID"))
    return laid_out("You have been logged out.")


@route("/bytes.php")
@game_page
def bytes_page(req, conn):
    return response(200, BYTES_PAGE, [("Content-Type", "text/html")])


@route("/newchatmessages.php")
@game_page
def chat_poll(req, conn):
    return response(200, CHAT_REPLY.encode("latin-1"), [("Content-Type", "application/json")])


_whois_chat = ROUTES["/submitnewchat.php"]


def chat_submit(req, conn):
    pairs = urllib.parse.parse_qsl(req.query, keep_blank_values=True, encoding="latin-1")
    graf = dict(pairs).get("graf", "")
    if graf.startswith("/whois "):
        return _whois_chat(req, conn)
    reply = {"msgs": [{"type": "event", "msg": graf, "time": "1338991408"}], "echo": pairs}
    return response(200, json.dumps(reply).encode("latin-1"), [("Content-Type", "application/json")])


ROUTES["/submitnewchat.php"] = game_page(chat_submit)


@route("/favicon.ico")
def favicon(req, conn):
    return response(200, ICON_BYTES, [("Content-Type", "image/x-icon")])


def tunnel(req, conn):
    """CONNECT: a byte relay to 127.0.0.1 or localhost."""
    host, _, port = req.target.rpartition(":")
    if host not in ("127.0.0.1", "localhost"):
        conn.sendall(response(403, b"only loopback", reason="Forbidden"))
        return
    upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=30)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    other = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
    other.start()
    pump(conn, upstream)
    other.join(30)
    upstream.close()


def not_found(req, conn):
    return response(404, b"no such page", [("Content-Type", "text/plain")], "Not Found")


# ---------------------------------------------------------------------------
# Browser tests: what a real browser needs of the game's pages.
#
#   /login.php            the login page's form has a submit button, so a
#                         browser submits it the way a player does (the
#                         button has no name: the posted fields stay the same)
#   /newchatmessages.php  a game page: a chat reply with one public message
#                         (only when no other block serves the chat poll)

LOGIN_BUTTON = b'<input type=submit value="Log In">'
BROWSER_CHAT_REPLY = (b'{"msgs":[{"type":"public","mid":"8","time":"1338991409","channel":"clan",'
                      b'"who":{"name":"Friend","id":"42"},"msg":"hello from the fake"}],"last":"8"}')


def with_login_button(answer):
    head, blank, body = answer.partition(b"\r\n\r\n")
    if b"</form>" not in body:
        return answer
    body = body.replace(b"</form>", LOGIN_BUTTON + b"</form>", 1)
    head = re.sub(rb"(?mi)^Content-Length: *[0-9]+", b"Content-Length: %d" % len(body), head)
    return head + blank + body


_login_without_button = ROUTES["/login.php"]
ROUTES["/login.php"] = lambda req, conn: with_login_button(_login_without_button(req, conn))


def browser_chat_poll(req, conn):
    return response(200, BROWSER_CHAT_REPLY, [("Content-Type", "application/json")])


ROUTES.setdefault("/newchatmessages.php", game_page(browser_chat_poll))


# ---------------------------------------------------------------------------
# Scripting guide examples.
#
#   /adventure.php        game page: an adventure that leads into a fight
#                         (redirects to /fight.php)

@route("/adventure.php")
@game_page
def adventure(req, conn):
    return redirect("/fight.php")


# ---------------------------------------------------------------------------
# Fault injection: answers that break off, for the proxy's fault tests.
# (Silence, trickling and garbage come from /__silent, /__trickle and /__raw.)
#
#   /__fault?kind=halfhead    half a response head, then silence
#   /__fault?kind=resetbody   a head promising 100000 bytes, 1000 of them,
#                             then a reset (RST) of the connection
#   /__fault?kind=hugelength  a head with a length of 10 GB, a few bytes,
#                             then silence
#   /__fault?kind=bigpage     a whole page of 1 MB (for browsers that go away
#                             while the proxy writes it)
# Silence lasts until the client goes away (60 seconds at most).

@route("/__fault")
def fault(req, conn):
    kind = dict(query(req)).get("kind", "")
    if kind == "halfhead":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Ty")
        hold_until_gone(conn)
    elif kind == "resetbody":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif kind == "bigpage":
        return html("<html><body>" + "big page " * (1 << 17) + "</body></html>")
    elif kind == "hugelength":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\nabc")
        hold_until_gone(conn)
    else:
        return response(400, b"unknown fault")
    return None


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
            if req.path != "/__control":
                self.server.record(req.raw)
            if not req.path.startswith("/__"):
                GAME.released.wait(60)
                GAME.wait_while_held(req.path)
            if req.method == "CONNECT":
                tunnel(req, conn)
                return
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
    # Many clients may connect at once (a worker per session).
    request_queue_size = 128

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
