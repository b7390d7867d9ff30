#!/usr/bin/env python3
"""An IMAP server on loopback that answers badly, over TLS with the test's own certificate.

usage: hostile_imap.py FOLDER CERT KEY

Signs in anyone with AUTHENTICATE XOAUTH2, opens any folder with EXAMINE (UIDVALIDITY 42) and
lists the UIDs 1..count. Each UID FETCH is answered as FOLDER/mode.json says, read at each
connection: {"mode": NAME, "count": N, "pad": BYTES}. UID n's message has the subject
"analyst n", its body padded with `pad` bytes. Modes:
  plain      every fetch answered in order
  stray      a record for UID 9999 comes before the record of the highest UID
  twice      the record of UID count - 10 comes twice, the second time with another message
  uid-last   the UID item follows the literal, and each batch of fetches is answered last first
  reversed   each batch of fetches answered last first
  digits20   the first fetch is answered with a literal of 99999999999999999999 bytes, then
             nothing more
  trickle    the first fetch is answered one byte every second
  raw-trickle  the first fetch is answered in one TLS record whose bytes on the wire come one
             every 50 ms
  exists     the first fetch is answered with "* 1 EXISTS" lines without end
When FOLDER/search exists, its bytes are the untagged lines of the UID SEARCH reply instead (made
beforehand, so that making them costs the client nothing; see bench/imap_hostile.sh).
Appends the bytes sent on each connection to FOLDER/sent.log when it ends. Prints its port as
the first line.
"""
import json
import os
import socket
import ssl
import sys
import threading
import time

folder, cert, key = sys.argv[1:4]

# A client gone silent, or one that no longer reads, frees its thread after this; the program's
# own reply limits end a connection well before.
CONNECTION_LIMIT = 120


def settings():
    try:
        with open(os.path.join(folder, "mode.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def message(uid, pad):
    return (
        f"From: A <a@example.net>\r\nSubject: analyst {uid}\r\n"
        f"Date: Mon, 01 Jun 2026 10:00:00 +0000\r\n\r\nbody\r\n"
    ).encode() + b"x" * pad


def record(uid, section, body, uid_last=False):
    if uid_last:
        return b"* %d FETCH (BODY[%s] {%d}\r\n%s UID %d)\r\n" % (uid, section, len(body), body, uid)
    return b"* %d FETCH (UID %d BODY[%s] {%d}\r\n%s)\r\n" % (uid, uid, section, len(body), body)


class Session:
    def __init__(self, conn):
        self.conn = conn
        self.sent = 0
        self.buffer = b""
        s = settings()
        self.mode = s.get("mode", "plain")
        self.count = int(s.get("count", 10))
        self.pad = int(s.get("pad", 0))
        self.fetches = 0

    def send(self, data):
        self.conn.sendall(data)
        self.sent += len(data)

    def lines(self):
        """The complete lines received in one read: a batch."""
        while b"\n" not in self.buffer:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buffer += data
        head, _, self.buffer = self.buffer.rpartition(b"\n")
        return [line.rstrip(b"\r") for line in head.split(b"\n")]

    def fetch_reply(self, tag, uid, header):
        body = message(uid, self.pad)
        section = b""
        if header:
            body = body[: body.index(b"\r\n\r\n") + 4]
            section = b"HEADER"
        self.fetches += 1
        first = self.fetches == 1
        if self.mode == "digits20" and first:
            self.send(b"* %d FETCH (UID %d BODY[] {99999999999999999999}\r\n" % (uid, uid))
            self.hold()
        if self.mode == "trickle" and first:
            for byte in record(uid, section, body) + tag + b" OK\r\n":
                self.send(bytes([byte]))
                time.sleep(1)
        if self.mode == "raw-trickle" and first:
            self.conn.send_slowly(record(uid, section, body) + tag + b" OK\r\n", 0.05)
            self.hold()
        if self.mode == "exists" and first:
            flood = b"* 1 EXISTS\r\n" * 5000
            while True:
                self.send(flood)
        reply = b""
        if self.mode == "stray" and uid == self.count:
            reply += record(9999, section, message(9999, 0))
        reply += record(uid, section, body, self.mode == "uid-last")
        if self.mode == "twice" and uid == self.count - 10:
            reply += record(uid, section, message(7777, 0))
        return reply + tag + b" OK\r\n"

    def send_search(self):
        try:
            with open(os.path.join(folder, "search"), "rb") as f:
                while chunk := f.read(1 << 20):
                    self.send(chunk)
        except FileNotFoundError:
            uids = b" ".join(b"%d" % n for n in range(1, self.count + 1))
            self.send(b"* SEARCH " + uids + b"\r\n")

    def hold(self):
        while self.conn.recv(65536):
            pass
        raise ConnectionError("closed")

    def run(self):
        self.send(b"* OK hostile ready\r\n")
        while True:
            batch = self.lines()
            if batch is None:
                return
            replies = []
            for line in batch:
                parts = line.split(b" ")
                if len(parts) < 2:
                    continue
                tag, verb = parts[0], b" ".join(parts[1:3]).upper()
                if parts[1].upper() == b"AUTHENTICATE":
                    self.send(b"+ \r\n")
                    if self.lines() is None:
                        return
                    self.send(tag + b" OK signed in\r\n")
                elif parts[1].upper() == b"EXAMINE":
                    self.send(b"* OK [UIDVALIDITY 42] ok\r\n" + tag + b" OK [READ-ONLY] done\r\n")
                elif verb == b"UID SEARCH":
                    self.send_search()
                    self.send(tag + b" OK\r\n")
                elif verb == b"UID FETCH":
                    uid = int(parts[3])
                    reply = self.fetch_reply(tag, uid, b"[HEADER]" in line)
                    if self.mode in ("uid-last", "reversed"):
                        replies.append(reply)
                    else:
                        self.send(reply)
                elif parts[1].upper() == b"LOGOUT":
                    self.send(b"* BYE\r\n" + tag + b" OK\r\n")
                    return
                else:
                    self.send(tag + b" BAD\r\n")
            for reply in reversed(replies):
                self.send(reply)


class TlsConnection:
    """TLS over the socket through memory buffers, so that the bytes on the wire can be paced."""

    def __init__(self, raw, context):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.more()
        self.flush()

    def flush(self):
        self.raw.sendall(self.outgoing.read())

    def more(self):
        self.flush()
        data = self.raw.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.incoming.write(data)

    def sendall(self, data):
        self.tls.write(data)
        self.flush()

    def send_slowly(self, data, pause):
        self.tls.write(data)
        for byte in self.outgoing.read():
            self.raw.sendall(bytes([byte]))
            time.sleep(pause)

    def recv(self, size):
        while True:
            try:
                return self.tls.read(size)
            except ssl.SSLWantReadError:
                try:
                    self.more()
                except ConnectionError:
                    return b""
            except ssl.SSLZeroReturnError:
                return b""


def serve(raw, context):
    session = None
    try:
        raw.settimeout(CONNECTION_LIMIT)
        conn = TlsConnection(raw, context)
        session = Session(conn)
        session.run()
    except (OSError, ConnectionError, ssl.SSLError):
        pass
    finally:
        if session is not None:
            with open(os.path.join(folder, "sent.log"), "a", encoding="utf-8") as f:
                f.write(f"{session.sent}\n")
        raw.close()


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


main()
