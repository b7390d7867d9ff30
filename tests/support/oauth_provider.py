#!/usr/bin/env python3
"""A sign-in provider on loopback for the tests, over TLS with the test's own certificate.

usage: oauth_provider.py FOLDER CERT KEY

Answers each request from FOLDER/script.json, keyed by the request's path:
  {"status": 200, "headers": {...}, "body": "...", "pad": N, "delay": SECONDS,
   "chunked": true}
  {"authorize": {"code": "abc", "state": "$state"}}  answers as an authorization page that
      sends the browser back to the request's redirect_uri with these parameters ("$state"
      is the request's own state).
Appends every request to FOLDER/requests.jsonl. Prints its port as the first line.
"""
import json
import os
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder, cert, key = sys.argv[1:4]

# A client gone silent (mid-handshake or between requests) frees its thread after this; longer
# than any delay a test scripts.
CONNECTION_LIMIT = 60


def script():
    try:
        with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = CONNECTION_LIMIT

    def setup(self):
        # The handshake on the connection's own thread, not in accept: a client that never
        # sends its hello would hold up every other one.
        self.request.settimeout(CONNECTION_LIMIT)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        record = {"method": self.command, "path": url.path, "query": url.query,
                  "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        reply = script().get(url.path, {"status": 404, "body": "not scripted"})
        time.sleep(reply.get("delay", 0))
        status = reply.get("status", 200)
        headers = dict(reply.get("headers", {}))
        if "authorize" in reply:
            query = urllib.parse.parse_qs(url.query)
            state = query.get("state", [""])[0]
            params = {k: (state if v == "$state" else v) for k, v in reply["authorize"].items()}
            headers["Location"] = query["redirect_uri"][0] + "?" + urllib.parse.urlencode(params)
            status = 302
        payload = reply.get("body", "").encode("utf-8") + b" " * reply.get("pad", 0)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        if reply.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            payload = b"%x\r\n%s\r\n0\r\n\r\n" % (len(payload), payload) if payload else b"0\r\n\r\n"
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass

    do_GET = answer
    do_POST = answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True,
                                    do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
