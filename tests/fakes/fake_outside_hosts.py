#!/usr/bin/env python3
"""The fake outside hosts for the end-to-end tests (Python 3 standard library).

One server stands for every host other than the game server: the maker's
site, the user-script site, the fax-bot site and the data repository. Tests
point all four site settings at it. It runs on the machinery of
fake_game_server.py (same start-up line "PORT <n>", same recording of every
request except /__control, same test paths, and the game's routes too, so
one fake can also stand for the game server).

Data files (GET), each answering 200 with its default body
b"data file <name>\\n" followed by the 256 byte values 0..255 in order:
  /p/dunmarsh/code/src/data/<name>   the fifteen repository data files
  /p/dunmarsh/code/src/Dunmarsh.java the client's main source file
  /faxbot/faxbot.xml
  /scripts/source/68727.user.js, /scripts/source/67792.user.js
  /brelm/mallprices.json, /brelm/consumable-advgain.json, /brelm/zones.json

The maker's site:
  POST /tarnwick/ascension-log  the log upload. The form's field names must
      be exactly action, playerid, secretkey, charactername,
      ascensionnumber, base64gzippedjsonlog in this order (else 400 "bad
      fields: ..."); the request is recorded like every other. Answers per
      the "logid" switch (below).
  GET /tarnwick/latest-version  the text of the "latest" switch.

Switches, through GET /__control?key=value... (other keys go to the game):
  fail=<path>:<kind>   the data file at <path> answers with <kind>:
        404       a 404 error page
        redirect  a 302 to the same path
        refuse    the connection is reset without an answer (what the
                  client sees of a refused connection)
        slow      the head and half of the body, then nothing until the
                  client gives up (network time limit)
        silent    no answer at all until the client gives up
        huge      a 200 answer of 64 MiB and one byte
  body=<path>:<percent-encoded bytes>   the body of the data file at <path>
  clear=1              every fail and body switch off
  logid=one|two|long|upper|error|escape   the upload's answer: one
        "logid: " and LOG_ID; two such lines; LOG_ID followed by one more
        character; LOG_ID with an upper-case letter; a 500 error page; one
        "logid: " line after terminal escape sequences
  latest=<text>        the latest version's text
  hold=<path>          answers for the data file at <path> wait until
                       release=1 (at most two minutes)
  waitheld=1           the control answer waits (at most a minute) until a
                       request for the held file has arrived
  release=1            lets the held answers go
"""

import os
import socket
import struct
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_game_server as game  # noqa: E402

REPOSITORY_DATA = "/p/dunmarsh/code/src/data/"
DATA_NAMES = ["classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt", "foldgroups.txt",
              "fullness.txt", "inebriety.txt", "items.txt", "modifiers.txt", "monsters.txt", "npcstores.txt",
              "outfits.txt", "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"]
DATA_PATHS = [REPOSITORY_DATA + n for n in DATA_NAMES] + [
    "/p/dunmarsh/code/src/Dunmarsh.java", "/faxbot/faxbot.xml", "/scripts/source/68727.user.js",
    "/scripts/source/67792.user.js", "/brelm/mallprices.json", "/brelm/consumable-advgain.json",
    "/brelm/zones.json"]

LOG_ID = "0123456789abcdefghijklmnopqrstuvwxyz0a1b"  # 40 digits and lower-case letters
UPLOAD_FIELDS = ["action", "playerid", "secretkey", "charactername", "ascensionnumber", "base64gzippedjsonlog"]


class Hosts:
    def __init__(self):
        self.lock = threading.Lock()
        self.fail = {}
        self.bodies = {}
        self.logid = "one"
        self.latest = "3.9-davuzada"

    def control(self, key, value):
        with self.lock:
            if key == "fail":
                path, _, kind = value.rpartition(":")
                self.fail[path] = kind
            elif key == "body":
                path, _, data = value.partition(":")
                self.bodies[path] = urllib.parse.unquote_to_bytes(data)
            elif key == "clear":
                self.fail.clear()
                self.bodies.clear()
            elif key == "logid":
                self.logid = value
            elif key == "latest":
                self.latest = value
            else:
                return False
        return True


HOSTS = Hosts()
GAME_CONTROL = game.ROUTES["/__control"]


# --- Holding one data file's answer until the test lets it go, so that a
# test can do things while an update is in the middle of its downloads. ---

class Hold:
    def __init__(self):
        self.lock = threading.Lock()
        self.path = None
        self.arrived = threading.Event()
        self.released = threading.Event()

    def control(self, key, value):
        if key == "hold":
            with self.lock:
                self.path = value
                self.arrived.clear()
                self.released.clear()
        elif key == "waitheld":
            self.arrived.wait(60)
        elif key == "release":
            self.released.set()
        else:
            return False
        return True

    def wait_if_held(self, path):
        with self.lock:
            held = path == self.path
        if held:
            self.arrived.set()
            self.released.wait(120)


HOLD = Hold()


@game.route("/__control")
def control(req, conn):
    rest = []
    for key, value in game.query(req):
        if not HOLD.control(key, value) and not HOSTS.control(key, value):
            rest.append((key, value))
    game.GAME.control(rest)
    return game.response(200, b"ok")


def default_body(path):
    return ("data file %s\n" % path.rsplit("/", 1)[-1]).encode("latin-1") + bytes(range(256))


def reset(conn):
    # Close with a reset instead of an orderly end of the stream.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def stall(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
    game.hold_until_gone(conn, 120)


def send_huge(conn, size):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
    piece = b"x" * (1 << 20)
    while size > 0:
        conn.sendall(piece[:size])
        size -= len(piece)


def data_file(req, conn):
    HOLD.wait_if_held(req.path)
    with HOSTS.lock:
        kind = HOSTS.fail.get(req.path)
        body = HOSTS.bodies.get(req.path, default_body(req.path))
    if kind == "404":
        return game.response(404, b"<html>not found</html>", [("Content-Type", "text/html")], "Not Found")
    if kind == "redirect":
        return game.redirect(req.path)
    if kind == "refuse":
        reset(conn)
        return None
    if kind == "slow":
        stall(conn, body)
        return None
    if kind == "silent":
        game.hold_until_gone(conn, 120)
        return None
    if kind == "huge":
        send_huge(conn, (64 << 20) + 1)
        return None
    return game.response(200, body, [("Content-Type", "application/octet-stream")])


for data_path in DATA_PATHS:
    game.ROUTES[data_path] = data_file


@game.route("/tarnwick/ascension-log")
def ascension_log(req, conn):
    names = [k for k, _ in urllib.parse.parse_qsl(req.body.decode("latin-1"), keep_blank_values=True)]
    if req.method != "POST" or names != UPLOAD_FIELDS:
        return game.response(400, ("bad fields: %s" % ",".join(names)).encode("latin-1"))
    with HOSTS.lock:
        mode = HOSTS.logid
    if mode == "error":
        return game.response(500, b"<html>upload failed</html>", reason="Internal Server Error")
    answers = {
        "one": "stored\nlogid: %s\n" % LOG_ID,
        "two": "logid: %s\nlogid: %s\n" % (LOG_ID, LOG_ID[::-1]),
        "long": "logid: %sx\n" % LOG_ID,
        "upper": "logid: %sX%s\n" % (LOG_ID[:10], LOG_ID[11:]),
        "escape": "\x1b]0;title\x07\x1b[2Jlogid: %s\n" % LOG_ID,
    }
    return game.response(200, answers[mode].encode("latin-1"), [("Content-Type", "text/plain")])


@game.route("/tarnwick/latest-version")
def latest_version(req, conn):
    with HOSTS.lock:
        text = HOSTS.latest
    return game.response(200, text.encode("latin-1"), [("Content-Type", "text/plain")])


if __name__ == "__main__":
    sys.exit(game.main())
