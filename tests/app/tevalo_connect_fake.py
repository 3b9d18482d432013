#!/usr/bin/env python3
"""A fake Tevalo Connect service for the tests: HTTPS on 127.0.0.1, the three endpoints under
"/app/3.6", property-list replies, and a log of every request.

    tevalo_connect_fake.py --cert CERT --key KEY --control CONTROL.json --log LOG.jsonl

Prints the port it listens on (one line), then serves until killed. The control file is read
again for every request (a missing one counts as {}):

    {
      "accounts":  {"<e-mail>": "<password>"},     sign-in and computer-list credentials
      "computers": [ {...}, ... ],                 the list of every account
      "links":     {"<link>": {...}},              shared links and their computers
      "format":    "xml" | "binary",               replies as XML (default) or binary plists
      "override":  {"<path>": {"kind": ...}},      a reply other than the service's own
      "delay":     {"<path>": seconds}             wait that long before replying
    }

Values: {"$data": "<hex>"} stands for data, anything else is itself. Override kinds: "plist"
("value", optional "status": the HTTP status), "raw" ("body" text), "empty", "truncated" (a
binary plist cut short), "reset" (the connection is reset, no reply), "oversized" ("size"
bytes announced in Content-Length), "endless" ("size" bytes with no length, ended by
closing the connection).

Each request adds one JSON line to the log, written before the reply: method, path,
rawQuery, query (decoded), rawBody, form (decoded), contentType.
"""
import argparse
import http.server
import json
import os
import plistlib
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

BASE = "/app/3.6"
SIGN_IN = BASE + "/user/authenticate.php"
COMPUTERS = BASE + "/computer/get_info.php"
SHARING = BASE + "/sharing/get.php"


def plist_value(value):
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return bytes.fromhex(value["$data"])
        return {key: plist_value(item) for key, item in value.items()}
    if isinstance(value, list):
        return [plist_value(item) for item in value]
    return value


def decoded(text):
    # Strict: a "+" stays a plus sign, so a client that fails to encode one shows up.
    pairs = {}
    for item in text.split("&") if text else []:
        name, _, value = item.partition("=")
        pairs[urllib.parse.unquote(name, errors="strict")] = urllib.parse.unquote(
            value, errors="strict")
    return pairs


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def control(self):
        try:
            with open(self.server.control_path, encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def record(self, raw_query, raw_body):
        entry = {
            "method": self.command,
            "path": urllib.parse.urlsplit(self.path).path,
            "rawQuery": raw_query,
            "rawBody": raw_body,
            "contentType": self.headers.get("Content-Type", ""),
        }
        try:
            entry["query"] = decoded(raw_query)
            entry["form"] = decoded(raw_body)
        except UnicodeDecodeError:
            entry["query"] = entry["form"] = None
        with self.server.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def send_bytes(self, body, status=200, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/x-plist")
        if length is None:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
            if length >= 0:
                self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)

    def send_plist(self, value, control, status=200):
        binary = control.get("format") == "binary"
        body = plistlib.dumps(plist_value(value),
                              fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
        self.send_bytes(body, status)

    def send_filler(self, size, announce):
        self.send_bytes(b"", 200, size if announce else -1)
        chunk = b"<!-- " + b"x" * 65536 + b" -->"
        sent = 0
        try:
            while sent < size:
                part = chunk[: size - sent]
                self.wfile.write(part)
                sent += len(part)
        except OSError:
            pass  # the client gave up early, as it should

    def reset(self):
        self.close_connection = True
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.request.close()

    def serve(self, raw_query, raw_body):
        self.record(raw_query, raw_body)
        control = self.control()
        path = urllib.parse.urlsplit(self.path).path
        delay = control.get("delay", {}).get(path)
        if delay:
            time.sleep(delay)
        override = control.get("override", {}).get(path)
        if override:
            kind = override.get("kind")
            if kind == "plist":
                return self.send_plist(override.get("value"), control, override.get("status", 200))
            if kind == "raw":
                return self.send_bytes(override.get("body", "").encode("utf-8"))
            if kind == "empty":
                return self.send_bytes(b"")
            if kind == "truncated":
                whole = plistlib.dumps({"StatusCode": 21, "computers": [{"name": "x" * 64}]},
                                       fmt=plistlib.FMT_BINARY)
                return self.send_bytes(whole[: len(whole) // 2])
            if kind == "reset":
                return self.reset()
            if kind == "oversized":
                return self.send_filler(override.get("size", 0), True)
            if kind == "endless":
                return self.send_filler(override.get("size", 0), False)
            return self.send_bytes(b"unknown override kind", 500)

        accounts = control.get("accounts", {})
        if path == SIGN_IN and self.command == "POST":
            form = decoded(raw_body)
            good = accounts.get(form.get("email")) == form.get("password")
            return self.send_plist({"StatusCode": 21 if good else 20}, control)
        if path == COMPUTERS and self.command == "GET":
            query = decoded(raw_query)
            if accounts.get(query.get("TevaloID")) != query.get("Password"):
                return self.send_plist({"StatusCode": 20}, control)
            return self.send_plist({"StatusCode": 0, "computers": control.get("computers", [])},
                                   control)
        if path == SHARING and self.command == "POST":
            link = decoded(raw_body).get("link")
            computer = control.get("links", {}).get(link)
            if computer is None:
                return self.send_plist({"StatusCode": 404}, control)
            return self.send_plist({"StatusCode": 0, "computer": computer}, control)
        return self.send_bytes(b"no such page", 404)

    def do_GET(self):
        self.serve(urllib.parse.urlsplit(self.path).query, "")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        self.serve(urllib.parse.urlsplit(self.path).query, body.decode("latin-1"))

    def finish(self):
        try:
            super().finish()
        except (OSError, ValueError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and resets are part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.control_path = arguments.control
    server.log_path = arguments.log
    server.log_lock = threading.Lock()
    open(arguments.log, "a").close()
    print(server.server_address[1], flush=True)
    # The test holds the other end of standard input: when it goes, so does the fake, even
    # if the test died before it could stop it.
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
