#!/usr/bin/env python3
"""Vantrel's scriptable HTTP/1.1 test server (standard library only).

Every behaviour is chosen per request through the URL, so parallel tests sharing
one instance never interfere. The URL language is documented in README.md next
to this file. The HTTP framing is written by hand (no http.server) because many
behaviours need byte-level control: bodies cut short, stalls, bad chunking, 1xx
responses, oversized header blocks.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import re
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http import HTTPStatus

# ---------------------------------------------------------------------------
# Deterministic bodies: byte i of the body for seed S is byte (i mod 2^20) of
# segment floor(i / 2^20), where segment k = SHAKE-128("vantrel:<S>:<k>") cut to
# 2^20 bytes (S and k in decimal ASCII).

SEGMENT = 1 << 20
_segment_cache = {}
_segment_lock = threading.Lock()


def _segment(seed, k):
    key = (seed, k)
    with _segment_lock:
        data = _segment_cache.get(key)
        if data is not None:
            return data
    data = hashlib.shake_128(b"vantrel:%d:%d" % (seed, k)).digest(SEGMENT)
    with _segment_lock:
        if len(_segment_cache) >= 16:
            _segment_cache.pop(next(iter(_segment_cache)))
        _segment_cache[key] = data
    return data


def body_pieces(seed, start, end, piece=65536):
    """Yields the bytes [start, end) of the body for seed, in pieces."""
    pos = start
    while pos < end:
        k, off = divmod(pos, SEGMENT)
        n = min(piece, SEGMENT - off, end - pos)
        yield _segment(seed, k)[off:off + n]
        pos += n


# ---------------------------------------------------------------------------
# MD4 (RFC 1320): the NT hash needs it and OpenSSL 3 no longer provides it.

def md4(data):
    def f(x, y, z): return (x & y) | (~x & z)
    def g(x, y, z): return (x & y) | (x & z) | (y & z)
    def h(x, y, z): return x ^ y ^ z
    def rol(v, s):
        v &= 0xFFFFFFFF
        return ((v << s) | (v >> (32 - s))) & 0xFFFFFFFF

    msg = bytearray(data)
    bit_len = (8 * len(data)) & 0xFFFFFFFFFFFFFFFF
    msg.append(0x80)
    while len(msg) % 64 != 56:
        msg.append(0)
    msg += struct.pack("<Q", bit_len)
    a, b, c, d = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    for chunk in range(0, len(msg), 64):
        x = struct.unpack("<16I", msg[chunk:chunk + 64])
        aa, bb, cc, dd = a, b, c, d
        for i in (0, 4, 8, 12):
            a = rol(a + f(b, c, d) + x[i], 3)
            d = rol(d + f(a, b, c) + x[i + 1], 7)
            c = rol(c + f(d, a, b) + x[i + 2], 11)
            b = rol(b + f(c, d, a) + x[i + 3], 19)
        for i in (0, 1, 2, 3):
            a = rol(a + g(b, c, d) + x[i] + 0x5A827999, 3)
            d = rol(d + g(a, b, c) + x[i + 4] + 0x5A827999, 5)
            c = rol(c + g(d, a, b) + x[i + 8] + 0x5A827999, 9)
            b = rol(b + g(c, d, a) + x[i + 12] + 0x5A827999, 13)
        for i in (0, 2, 1, 3):
            a = rol(a + h(b, c, d) + x[i] + 0x6ED9EBA1, 3)
            d = rol(d + h(a, b, c) + x[i + 8] + 0x6ED9EBA1, 9)
            c = rol(c + h(d, a, b) + x[i + 4] + 0x6ED9EBA1, 11)
            b = rol(b + h(c, d, a) + x[i + 12] + 0x6ED9EBA1, 15)
        a = (a + aa) & 0xFFFFFFFF
        b = (b + bb) & 0xFFFFFFFF
        c = (c + cc) & 0xFFFFFFFF
        d = (d + dd) & 0xFFFFFFFF
    return struct.pack("<4I", a, b, c, d)


# ---------------------------------------------------------------------------
# Request log

_log = []
_log_lock = threading.Lock()
_seq = [0]


def log_request(entry):
    with _log_lock:
        _seq[0] += 1
        entry["seq"] = _seq[0]
        _log.append(entry)


def log_matching(tag):
    with _log_lock:
        return [e for e in _log if tag in e["target"] and not e["path"].startswith("/_")]


# Digest nonces handed out by any connection of this process.
_nonces = set()
_nonce_lock = threading.Lock()

_conn_counter = [0]
_conn_lock = threading.Lock()

# Named versions of a /bytes body (set by /_version), so that one URL can change between two
# requests: {name: (size, seed)}.
_versions = {}
_fail_counts = {}  # fail_times: requests seen per tag, under _versions_lock
_versions_lock = threading.Lock()


class ClientGone(Exception):
    pass


class BadRequest(Exception):
    pass


class DropConnection(Exception):
    """Close the connection at once, without an answer."""


def reason(code):
    try:
        return HTTPStatus(code).phrase
    except ValueError:
        return "Status %d" % code


def q1(query, name, default=None):
    v = query.get(name)
    return v[-1] if v else default


def qint(query, name, default=0):
    v = q1(query, name)
    if v is None or v == "":
        return default
    try:
        return int(v)
    except ValueError:
        raise BadRequest("parameter %s is not a number" % name)


def qflag(query, name):
    return q1(query, name, "0") not in ("0", "", "false", "no")


# ---------------------------------------------------------------------------

class Handler(socketserver.BaseRequestHandler):
    """One connection: requests in sequence until either side closes."""

    def setup(self):
        self.sock = self.request
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tls = self.server.tls_context is not None
        if self.tls:
            self.sock.settimeout(30)
            self.sock = self.server.tls_context.wrap_socket(self.sock, server_side=True)
        self.sock.settimeout(None)
        self.buf = b""
        with _conn_lock:
            _conn_counter[0] += 1
            self.conn_id = _conn_counter[0]
        self.conn_seq = 0
        self.ntlm_challenge = None  # server challenge sent on this connection
        self.local_port = self.sock.getsockname()[1]
        self.peer_port = self.sock.getpeername()[1]

    # -- raw I/O -------------------------------------------------------------
    def linger_close(self, seconds=5.0):
        """Ends the sending side, then takes what the client still sends and throws it away
        until it stops (as servers close after an early answer), so that the close is no reset
        under the answer."""
        deadline = time.monotonic() + seconds
        try:
            if not self.tls:
                self.sock.shutdown(socket.SHUT_WR)
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.01, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    break
        except (OSError, ssl.SSLError):
            pass

    def recv_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ClientGone()
        self.buf += data

    def read_line(self, limit=1 << 17):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                line, self.buf = self.buf[:i + 1], self.buf[i + 1:]
                return line.rstrip(b"\r\n")
            if len(self.buf) > limit:
                raise BadRequest("line too long")
            self.recv_more()

    def read_exact(self, n):
        while len(self.buf) < n:
            self.recv_more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError):
            raise ClientGone()

    # -- request parsing -----------------------------------------------------
    def read_head(self):
        while True:
            line = self.read_line()
            if line:
                break  # tolerate blank lines between requests
        parts = line.decode("latin-1").split(" ")
        if len(parts) != 3:
            raise BadRequest("bad request line")
        method, target, version = parts
        headers = []
        total = 0
        while True:
            line = self.read_line()
            if not line:
                break
            total += len(line)
            if total > 1 << 20:
                raise BadRequest("header block too large")
            text = line.decode("latin-1")
            if text[0] in " \t" and headers:
                headers[-1][1] += " " + text.strip()
                continue
            name, sep, value = text.partition(":")
            if not sep:
                raise BadRequest("header line without colon")
            headers.append([name.strip(), value.strip()])
        return method, target, version, headers

    def read_body(self, headers, sha, counter, pace=None):
        """Reads a Content-Length or chunked request body into sha; counter[0] counts bytes.
        pace = (bytes, ms, drop_after): read at most that many bytes per interval; stop
        and drop the connection after drop_after bytes (-1: never)."""
        self.pace = pace
        te = header(headers, "transfer-encoding")
        if te and "chunked" in te.lower():
            while True:
                size_line = self.read_line().decode("latin-1").split(";")[0].strip()
                try:
                    size = int(size_line, 16)
                except ValueError:
                    raise BadRequest("bad chunk size")
                if size == 0:
                    while self.read_line():
                        pass  # trailers
                    return
                self._read_into(size, sha, counter)
                if self.read_line():
                    raise BadRequest("chunk not followed by CRLF")
        cl = header(headers, "content-length")
        if cl:
            try:
                n = int(cl)
            except ValueError:
                raise BadRequest("bad Content-Length")
            self._read_into(n, sha, counter)

    def _read_into(self, n, sha, counter):
        pace_bytes, pace_ms, drop_after = self.pace or (0, 0, -1)
        while n > 0:
            if drop_after >= 0 and counter[0] >= drop_after:
                raise DropConnection()
            if not self.buf:
                if pace_bytes > 0:
                    time.sleep(pace_ms / 1000.0)
                    data = self.sock.recv(pace_bytes)
                    if not data:
                        raise ClientGone()
                    self.buf += data
                else:
                    self.recv_more()
            limit = n if drop_after < 0 else min(n, drop_after - counter[0])
            if pace_bytes > 0:
                limit = min(limit, pace_bytes)
            take = self.buf[:limit]
            self.buf = self.buf[len(take):]
            sha.update(take)
            counter[0] += len(take)
            n -= len(take)

    # -- main loop -------------------------------------------------------------
    def handle(self):
        try:
            while True:
                if not self.one_request():
                    break
        except (ClientGone, DropConnection, ConnectionError, ssl.SSLError, OSError):
            pass
        except BadRequest as e:
            try:
                msg = ("bad request: %s\n" % e).encode()
                self.send(b"HTTP/1.1 400 Bad Request\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(msg) + msg)
            except ClientGone:
                pass

    def one_request(self):
        method, target, version, headers = self.read_head()
        self.conn_seq += 1
        if self.server.proxy is not None:
            return Proxy(self, method, target, version, headers).serve()
        # Absolute form (a client that takes this server for its proxy) is served as origin form.
        path_part = target
        if "://" in target:
            u = urllib.parse.urlsplit(target)
            path_part = u.path + ("?" + u.query if u.query else "")
        path, _, qs = path_part.partition("?")
        query = urllib.parse.parse_qs(qs, keep_blank_values=True)
        entry = {
            "method": method, "target": target, "path": path, "query": qs, "version": version,
            "headers": headers, "conn": self.conn_id, "conn_seq": self.conn_seq,
            "port": self.local_port, "peer_port": self.peer_port, "tls": self.tls,
            "body_length": 0, "body_sha256": "", "body_complete": False, "auth": "none",
        }
        req = Request(self, method, target, path, query, version, headers, entry)
        try:
            return req.serve()
        finally:
            if not entry.get("logged"):
                log_request(entry)


def header(headers, name):
    name = name.lower()
    for n, v in headers:
        if n.lower() == name:
            return v
    return None


def header_all(headers, name):
    name = name.lower()
    return [v for n, v in headers if n.lower() == name]


class Request:
    def __init__(self, conn, method, target, path, query, version, headers, entry):
        self.c = conn
        self.method = method
        self.target = target
        self.path = path
        self.query = query
        self.version = version
        self.headers = headers
        self.entry = entry
        self.sha = hashlib.sha256()
        self.count = [0]
        conn_hdr = (header(headers, "connection") or "").lower()
        self.keep_alive = version == "HTTP/1.1" and "close" not in conn_hdr
        if version == "HTTP/1.0" and "keep-alive" in conn_hdr:
            self.keep_alive = True
        if qflag(query, "close"):
            self.keep_alive = False

    def q(self, name, default=None):
        return q1(self.query, name, default)

    def qi(self, name, default=0):
        return qint(self.query, name, default)

    def qf(self, name):
        return qflag(self.query, name)

    # -- body of the request ------------------------------------------------------
    def consume_body(self):
        delay = self.qi("body_delay_ms")
        if delay > 0:
            time.sleep(delay / 1000.0)
        pace = (self.qi("read_trickle"), self.qi("read_trickle_ms", 100), self.qi("drop_after", -1))
        try:
            self.c.read_body(self.headers, self.sha, self.count, pace)
            self.entry["body_complete"] = True
        finally:
            self.entry["body_length"] = self.count[0]
            self.entry["body_sha256"] = self.sha.hexdigest()

    def log_now(self):
        log_request(self.entry)
        self.entry["logged"] = True

    # -- response helpers -------------------------------------------------------------
    def status_line(self, code):
        phrase = self.q("reason") if code >= 200 and self.q("reason") is not None else reason(code)
        return ("HTTP/1.1 %d %s\r\n" % (code, phrase)).encode("latin-1")

    def send_head(self, code, hdrs):
        """Sends 1xx responses asked for, waits delay_headers_ms, then the final header block."""
        for item in (self.q("info") or "").split(","):
            item = item.strip()
            if item:
                self.c.send(self.status_line(int(item)) + b"\r\n")
        delay = self.qi("delay_headers_ms")
        if delay > 0:
            time.sleep(delay / 1000.0)
        out = [self.status_line(code)]
        names = {n.lower() for n, _ in hdrs}
        for extra in self.query.get("header", []):
            n, sep, v = extra.partition(":")
            if sep:
                hdrs.append((n.strip(), v.strip()))
        if "date" not in names:
            hdrs.insert(0, ("Date", time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime())))
        hdrs.insert(0, ("Server", "vantrel-testserver"))
        if not self.keep_alive:
            hdrs.append(("Connection", "close"))
        long_kib = self.qi("longheader_kib")
        if long_kib > 0:
            hdrs.append(("X-Long", "x" * (long_kib * 1024)))
        kib = self.qi("headers_kib", 120 if self.qf("bigheaders") else 0)
        if kib > 0:
            filler = "x" * 1000
            for i in range((kib * 1024) // 1016 + 1):
                hdrs.append(("X-Big-%04d" % i, filler))
        for n, v in hdrs:
            out.append(("%s: %s\r\n" % (n, v)).encode("latin-1"))
        out.append(b"\r\n")
        self.c.send(b"".join(out))

    def simple(self, code, body, ctype="text/plain", extra=None):
        if isinstance(body, str):
            body = body.encode()
        hdrs = [("Content-Type", ctype), ("Content-Length", str(len(body)))] + list(extra or [])
        self.send_head(code, hdrs)
        if self.method != "HEAD":
            self.c.send(body)
        return self.keep_alive

    def json_reply(self, code, obj, extra=None):
        return self.simple(code, json.dumps(obj, indent=1) + "\n", "application/json", extra)

    # -- dispatch -------------------------------------------------------------------------
    def serve(self):
        if self.method == "CONNECT":
            return self.connect_reply()
        expect = (header(self.headers, "expect") or "").lower()
        p = self.path
        if p.startswith("/auth/"):
            scheme = p[len("/auth/"):].split("/")[0]
            if scheme not in ("basic", "digest", "ntlm", "any"):
                self.consume_body()
                self.log_now()
                return self.simple(404, "unknown auth scheme\n")
            self.query.setdefault("auth", [scheme])

        gate = self.check_auth()  # None = pass, else a response function
        if gate is not None and expect == "100-continue":
            # Refuse before the body comes; the connection cannot be reused.
            self.keep_alive = False
            self.log_now()
            return gate()
        early = self.q("early", "0")
        if qflag(self.query, "early") and self.has_body() and (gate is not None or early != "refusal"):
            # The answer (or the gate's refusal) goes out before a byte of the body is read, as
            # a server's redirect module does; the rest is then read and thrown away, or the
            # connection closed.
            self.log_now()
            respond = gate if gate is not None else self.answer
            if early == "close":
                self.keep_alive = False
                respond()
                self.c.linger_close()
                return False
            keep = respond()
            self.consume_body()
            return keep
        if expect == "100-continue":
            self.c.send(b"HTTP/1.1 100 Continue\r\n\r\n")
        self.consume_body()
        self.log_now()
        if gate is not None:
            return gate()
        return self.answer()

    def has_body(self):
        te = (header(self.headers, "transfer-encoding") or "").lower()
        return "chunked" in te or (header(self.headers, "content-length") or "0").strip() not in ("", "0")

    def answer(self):
        p = self.path
        fail_times = self.qi("fail_times", 0)
        if fail_times > 0 and not p.startswith("/_"):
            # The first N requests with this tag fail (a server that is overloaded for a while).
            key = self.q("tag", self.path)
            with _versions_lock:
                seen = _fail_counts.get(key, 0)
                _fail_counts[key] = seen + 1
            if seen < fail_times:
                extra = [("Retry-After", self.q("retry_after"))] if self.q("retry_after") is not None else []
                return self.simple(self.qi("fail", 503), "try again later\n", extra=extra)
        if p == "/_log":
            tag = self.q("tag", "")
            if self.qf("all"):
                tag = ""
            elif not tag:
                return self.json_reply(400, {"error": "tag required"})
            return self.json_reply(200, log_matching(tag))
        if p == "/_version":
            name = self.q("name", "")
            if not name:
                return self.json_reply(400, {"error": "name required"})
            with _versions_lock:
                _versions[name] = (self.qi("size", 0), self.qi("seed", 0))
            return self.json_reply(200, {"name": name, "size": self.qi("size", 0), "seed": self.qi("seed", 0)})
        if p == "/bytes" or p.startswith("/bytes/"):
            return self.bytes_reply()
        if p == "/redirect" or p.startswith("/redirect/"):
            return self.redirect_reply()
        if p == "/upload" or p.startswith("/upload/"):
            return self.upload_reply()
        if p.startswith("/auth/"):
            if self.method in ("PUT", "POST") or self.count[0] > 0:
                return self.upload_reply()
            if self.q("size") is not None:
                return self.bytes_reply()
            return self.json_reply(self.qi("status", 200), {"authenticated": True, "auth": self.entry["auth"],
                                                            "user": self.entry.get("auth_user", "")})
        if p == "/" or p == "/hello":
            return self.simple(self.qi("status", 200), "hello from vantrel-testserver\n")
        return self.simple(404, "not found\n")

    # -- /bytes -----------------------------------------------------------------------------
    def validators(self, size, seed):
        """(ETag or None, Last-Modified or None) of the body, by the validator= option."""
        mode = self.q("validator", "strong")
        tag = '"v%d-%d"' % (seed, size)
        # A fixed moment per seed, long before any response's Date.
        modified = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(1600000000 + (seed % 100000) * 3600))
        return {
            "strong": (tag, modified),
            "weak": ("W/" + tag, None),
            "weak_date": ("W/" + tag, modified),
            "date": (None, modified),
            "none": (None, None),
        }.get(mode, (tag, modified))

    def if_range_holds(self, etag, modified):
        """Whether the request's If-Range (if any) names the current version."""
        value = header(self.headers, "if-range")
        if value is None or self.q("ifrange") == "ignore":
            return True
        value = value.strip()
        if value.startswith('"'):
            return etag is not None and not etag.startswith("W/") and value == etag
        return modified is not None and value == modified

    def bytes_reply(self):
        size = self.qi("size", 0)
        seed = self.qi("seed", 0)
        version = self.q("version")
        if version:
            with _versions_lock:
                size, seed = _versions.get(version, (size, seed))
        code = self.qi("status", 200)
        start, end = 0, size
        extra = [("Content-Type", self.q("ctype", "application/octet-stream"))]
        etag, modified = self.validators(size, seed)
        if etag:
            extra.append(("ETag", etag))
        if modified:
            extra.append(("Last-Modified", modified))
        if not self.qf("norange"):
            extra.append(("Accept-Ranges", "bytes"))
        rng = header(self.headers, "range")
        if rng and not self.if_range_holds(etag, modified):
            rng = None  # another version: the whole body
        crange = self.q("crange")
        if rng and not self.qf("norange") and code == 200:
            parsed = parse_range(rng, size)
            if parsed == "unsatisfiable":
                return self.simple(416, "range not satisfiable\n",
                                   extra=[("Content-Range", "bytes */%d" % size)])
            if parsed is not None:
                start, end = parsed
                code = 206
                rangemax = self.qi("rangemax", 0)
                if rangemax > 0:
                    end = min(end, start + rangemax)
                if crange is None:
                    extra.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size)))
        if code == 206:
            if crange is not None and crange != "none":
                extra.append(("Content-Range", crange))
            if self.qf("partial_plain"):
                extra = [(n, v) for n, v in extra if n not in ("ETag", "Last-Modified")]
            rangebody = self.qi("rangebody", -1)
            if rangebody >= 0:
                end = start + rangebody
        if code in (204, 205):
            end = start  # no body: a 204 without a length, a 205 with Content-Length 0
        length = end - start
        chunked = self.qf("chunked")
        nolength = self.qf("nolength")
        cut = self.qi("cut", -1)
        if code == 204:
            chunked = False
        elif chunked:
            extra.append(("Transfer-Encoding", "chunked"))
        elif nolength:
            self.keep_alive = False
        else:
            extra.append(("Content-Length", str(length)))
        if cut >= 0:
            self.keep_alive = False
        self.send_head(code, extra)
        if self.method == "HEAD":
            return self.keep_alive
        send_len = length if cut < 0 else min(cut, length)
        self.send_body(seed, start, start + send_len, chunked, stall=not (self.qf("stall_whole") and header(self.headers, "range")))
        if cut >= 0:
            if self.qf("reset"):
                # RST instead of FIN: the client sees a reset, not an end of stream.
                self.c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.c.sock.close()
            return False  # close without completing the body
        if chunked:
            if self.qf("badchunk"):
                self.c.send(b"zz-not-hex\r\n\r\n")
                return False
            self.c.send(b"0\r\n\r\n")
        over = self.qi("extra", 0)
        if over > 0:
            self.c.send(b"X" * over)
            # keep=1: the connection stays open, the stray bytes in front of the next answer
            return self.keep_alive and self.qf("keep")
        return self.keep_alive

    def send_body(self, seed, start, end, chunked, stall=True):
        stall_ms = self.qi("stall_ms", 0) if stall else 0
        stall_after = self.qi("stall_after", 0)
        trickle = self.qi("trickle", 0)
        trickle_ms = self.qi("trickle_ms", 100)
        chunk = self.qi("chunk", 16384 if chunked else 65536)
        if chunk <= 0:
            chunk = 65536
        if trickle > 0:
            chunk = min(chunk, trickle)
        sent = 0
        stalled = False

        def stall_if_due():
            nonlocal stalled
            if stall_ms > 0 and not stalled and sent >= stall_after:
                stalled = True
                time.sleep(stall_ms / 1000.0)

        stall_if_due()
        pos = start
        while pos < end:
            piece_len = chunk
            if stall_ms > 0 and not stalled and sent < stall_after:
                piece_len = min(piece_len, stall_after - sent)
            piece = b"".join(body_pieces(seed, pos, min(end, pos + piece_len)))
            if chunked:
                self.c.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.c.send(piece)
            pos += len(piece)
            sent += len(piece)
            stall_if_due()
            if trickle > 0 and pos < end:
                time.sleep(trickle_ms / 1000.0)

    # -- /redirect ----------------------------------------------------------------------------
    def redirect_reply(self):
        code = self.qi("code", 302)
        hops = self.qi("hops", 1)
        if self.qf("loop"):
            location = self.target if "://" not in self.target else self.path + "?" + self.entry["query"]
        elif hops > 1:
            pairs = [(k, v) for k, vs in self.query.items() for v in vs if k != "hops"]
            pairs.append(("hops", str(hops - 1)))
            location = self.path + "?" + urllib.parse.urlencode(pairs)
        else:
            location = self.q("to", "/bytes?size=64&seed=0")
        pad = self.qi("pad")
        if pad > 0:
            location += ("&" if "?" in location else "?") + "pad=" + "a" * pad
        if self.q("location") is not None:
            location = self.q("location")  # as given, even empty or blank
        body = "redirect to %s\n" % location
        if self.qf("short"):
            # A length, but only half the body, and the connection kept: the rest never comes.
            data = body.encode()
            self.send_head(code, [("Content-Type", "text/plain"), ("Location", location),
                                  ("Content-Length", str(len(data)))])
            if self.method != "HEAD":
                self.c.send(data[:len(data) // 2])
            return True
        if self.qf("nolength"):
            # No length and no close: the body has no end the client could see.
            self.send_head(code, [("Content-Type", "text/plain"), ("Location", location)])
            if self.method != "HEAD":
                self.c.send(body.encode())
            return True
        return self.simple(code, body, extra=[("Location", location)])

    # -- CONNECT: a proxy that refuses every tunnel ----------------------------------------------
    def connect_reply(self):
        m = re.match(r"connect-(\d{3})\b", self.target)
        code = int(m.group(1)) if m else 502
        self.log_now()
        self.keep_alive = False
        return self.simple(code, "tunnel refused by vantrel-testserver\n")

    # -- /upload ------------------------------------------------------------------------------------
    def upload_reply(self):
        obj = {"method": self.method, "length": self.count[0], "sha256": self.sha.hexdigest(),
               "headers": self.headers, "auth": self.entry["auth"]}
        return self.json_reply(self.qi("status", 200), obj)

    # -- authentication gates -----------------------------------------------------------------------
    def check_auth(self):
        """Checks the proxy gate (pauth=) then the server gate (auth=). None when both pass."""
        for proxy in (True, False):
            prefix = "p" if proxy else ""
            scheme = self.q(prefix + "auth")
            if not scheme:
                continue
            result = self.check_gate(proxy, scheme.lower(), self.q(prefix + "user", "user"),
                                     self.q(prefix + "pass", "pass"))
            if result is not None:
                return result
        return None

    def check_gate(self, proxy, scheme, user, password):
        hdr_name = "proxy-authorization" if proxy else "authorization"
        realm = self.q("realm", "vantrel")
        offer = self.q("poffer" if proxy else "offer")
        schemes = [s.strip() for s in offer.split(",")] if offer else (
            ["Basic", "Digest", "NTLM"] if scheme == "any" else [scheme])
        always = self.qf("always401")
        cred = header(self.headers, hdr_name)
        status = "none"
        ntlm_type2 = None
        if cred:
            kind, _, rest = cred.partition(" ")
            kind = kind.lower()
            allowed = [s.lower() for s in schemes]
            if scheme != "any" and kind != scheme:
                status = "fail:wrong scheme %s" % kind
            elif kind not in allowed and scheme == "any":
                status = "fail:scheme %s not offered" % kind
            elif kind == "basic":
                status = self.check_basic(rest, user, password)
            elif kind == "digest":
                status = self.check_digest(rest, user, password, realm)
            elif kind == "ntlm":
                status, ntlm_type2 = self.check_ntlm(rest, user, password)
            else:
                status = "fail:unsupported scheme %s" % kind
        if status == "ok" and not always:
            if not proxy:
                self.entry["auth"] = "ok"
                self.entry["auth_user"] = user
            else:
                self.entry["pauth"] = "ok"
            return None
        self.entry["pauth" if proxy else "auth"] = status if status != "ok" else "always401"
        code = 407 if proxy else 401
        challenge_name = "Proxy-Authenticate" if proxy else "WWW-Authenticate"
        if ntlm_type2 is not None:
            challenges = ["NTLM " + ntlm_type2]
        else:
            challenges = [self.challenge(s, realm) for s in schemes]

        def respond():
            extra = [(challenge_name, c) for c in challenges]
            body = "authentication required (%s)\n" % status
            return self.simple(code, body, extra=extra)
        return respond

    def challenge(self, scheme, realm):
        s = scheme.lower()
        if s == "basic":
            return 'Basic realm="%s"' % realm
        if s == "digest":
            nonce = base64.b64encode(os.urandom(18)).decode()
            with _nonce_lock:
                _nonces.add(nonce)
            alg = self.q("alg", "MD5")
            return 'Digest realm="%s", qop="auth", nonce="%s", opaque="%s", algorithm=%s' % (
                realm, nonce, hashlib.md5(realm.encode()).hexdigest(), alg)
        if s == "ntlm":
            return "NTLM"
        if s == "negotiate":
            return "Negotiate"
        if s == "passport":
            return "Passport1.4 lc=1033,id=10,tw=20,fs=1,ru=http%3a%2f%2f127.0.0.1%2f,ct=0,kpp=1,kv=1,ver=2.1.6000.1,tpf=0"
        return scheme

    def check_basic(self, rest, user, password):
        try:
            decoded = base64.b64decode(rest.strip(), validate=True).decode("utf-8")
        except Exception:
            return "fail:basic not base64"
        u, sep, p = decoded.partition(":")
        if not sep:
            return "fail:basic without colon"
        if u == user and p == password:
            return "ok"
        return "fail:basic wrong credentials"

    def check_digest(self, rest, user, password, realm):
        params = parse_auth_params(rest)
        if params.get("username") != user:
            return "fail:digest wrong user"
        if params.get("realm") != realm:
            return "fail:digest wrong realm"
        nonce = params.get("nonce", "")
        with _nonce_lock:
            known = nonce in _nonces
        if not known:
            return "fail:digest unknown nonce"
        uri = params.get("uri", "")
        if uri != self.target and uri != self.path + ("?" + self.entry["query"] if self.entry["query"] else ""):
            return "fail:digest uri mismatch"
        alg = params.get("algorithm", "MD5")
        hfun = {"md5": hashlib.md5, "sha-256": hashlib.sha256}.get(alg.lower())
        if hfun is None:
            return "fail:digest algorithm %s" % alg

        def H(s):
            return hfun(s.encode("utf-8")).hexdigest()
        ha1 = H("%s:%s:%s" % (user, realm, password))
        ha2 = H("%s:%s" % (self.method, uri))
        qop = params.get("qop")
        if qop != "auth":
            return "fail:digest qop %s" % qop
        expected = H("%s:%s:%s:%s:%s:%s" % (ha1, nonce, params.get("nc", ""), params.get("cnonce", ""), qop, ha2))
        if hmac.compare_digest(expected, params.get("response", "").lower()):
            return "ok"
        return "fail:digest wrong response"

    def check_ntlm(self, rest, user, password):
        """Returns (status, type2-base64 or None). NTLMv2 only (MS-NLMP 3.3.2)."""
        try:
            msg = base64.b64decode(rest.strip(), validate=True)
        except Exception:
            return "fail:ntlm not base64", None
        if len(msg) < 12 or msg[:8] != b"NTLMSSP\0":
            return "fail:ntlm bad signature", None
        mtype = struct.unpack("<I", msg[8:12])[0]
        if mtype == 1:
            challenge = os.urandom(8)
            self.c.ntlm_challenge = challenge
            return "challenge:ntlm type2", base64.b64encode(ntlm_type2(challenge)).decode()
        if mtype != 3:
            return "fail:ntlm message type %d" % mtype, None
        challenge = self.c.ntlm_challenge
        self.c.ntlm_challenge = None
        if challenge is None:
            return "fail:ntlm type3 without a challenge on this connection", None
        try:
            def field(off):
                ln, _, pos = struct.unpack("<HHI", msg[off:off + 8])
                if pos + ln > len(msg):
                    raise ValueError("field out of range")
                return msg[pos:pos + ln]
            nt = field(20)
            domain_b = field(28)
            user_b = field(36)
            flags = struct.unpack("<I", msg[60:64])[0] if len(msg) >= 64 else 0
        except (struct.error, ValueError):
            return "fail:ntlm malformed type3", None
        enc = "utf-16-le" if (flags & 1) or (len(user_b) % 2 == 0 and b"\0" in user_b) else "latin-1"
        got_user = user_b.decode(enc, "replace")
        got_domain = domain_b.decode(enc, "replace")
        want_user, want_domain = user, self.q("domain")
        if "\\" in want_user:
            want_domain, want_user = want_user.split("\\", 1)
        if got_user.lower() != want_user.lower():
            return "fail:ntlm wrong user %s" % got_user, None
        if want_domain is not None and got_domain.lower() != want_domain.lower():
            return "fail:ntlm wrong domain %s" % got_domain, None
        if len(nt) <= 24:
            return "fail:ntlm not NTLMv2 (response of %d bytes)" % len(nt), None
        nt_hash = md4(password.encode("utf-16-le"))
        ntowf2 = hmac.new(nt_hash, (got_user.upper() + got_domain).encode("utf-16-le"), "md5").digest()
        proof = hmac.new(ntowf2, challenge + nt[16:], "md5").digest()
        if hmac.compare_digest(proof, nt[:16]):
            return "ok", None
        return "fail:ntlm wrong response", None


# ---------------------------------------------------------------------------
# Forward proxy (--proxy): the gate of --proxy-auth, then plain requests are
# forwarded to the origin named in the absolute target and CONNECT is tunnelled.
# Only loopback origins are reached.

LOOPBACK_HOSTS = ("127.0.0.1", "localhost", "::1", "[::1]")
HOP_BY_HOP = ("connection", "keep-alive", "proxy-authorization", "proxy-connection", "te", "trailer",
              "upgrade", "transfer-encoding", "content-length")


class Collect:
    """A sha-like sink that keeps the bytes (the body to forward) and hashes them for the log."""

    def __init__(self):
        self.parts = []
        self.sha = hashlib.sha256()

    def update(self, data):
        self.parts.append(data)
        self.sha.update(data)

    def hexdigest(self):
        return self.sha.hexdigest()


class Upstream:
    """One connection from the proxy to an origin, kept for the client connection's life."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host.strip("[]"), port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def recv_more(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("origin closed")
        self.buf += data

    def read_line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                line, self.buf = self.buf[:i + 1], self.buf[i + 1:]
                return line
            self.recv_more()

    def take(self, n):
        """Up to n bytes (at least one)."""
        if not self.buf:
            self.recv_more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class Proxy(Request):
    """A request to the proxy. The gate's settings come from the command line, never from
    the URL (whose query is the origin's)."""

    def __init__(self, conn, method, target, version, headers):
        u = urllib.parse.urlsplit(target) if "://" in target else None
        path = u.path if u else target
        qs = u.query if u else ""
        entry = {
            "method": method, "target": target, "path": path, "query": qs, "version": version,
            "headers": headers, "conn": conn.conn_id, "conn_seq": conn.conn_seq,
            "port": conn.local_port, "peer_port": conn.peer_port, "tls": conn.tls,
            "body_length": 0, "body_sha256": "", "body_complete": False, "auth": "none", "pauth": "none",
        }
        super().__init__(conn, method, target, path, {}, version, headers, entry)
        self.url = u
        if not hasattr(conn, "upstreams"):
            conn.upstreams = {}

    def q(self, name, default=None):
        v = self.c.server.proxy.get(name)
        return default if v is None else v

    def serve(self):
        try:
            return self.serve_proxied()
        finally:
            if not self.entry.get("logged"):
                self.log_now()

    def serve_proxied(self):
        cred = header(self.headers, "proxy-authorization")
        if cred is None and getattr(self.c, "ntlm_authenticated", False):
            # NTLM authenticates the connection, not each request.
            self.entry["pauth"] = "ok:connection"
            gate = None
        else:
            gate = self.check_auth()
            if gate is None and cred is not None and cred.lower().startswith("ntlm "):
                self.c.ntlm_authenticated = True
        if gate is not None:
            self.consume_body()
            self.log_now()
            return gate()
        if self.method == "CONNECT":
            return self.tunnel()
        if self.url is None or self.url.scheme != "http":
            self.consume_body()
            self.log_now()
            return self.simple(400, "a proxy request needs an absolute http URL\n")
        return self.forward()

    def origin(self, host, port):
        if host.lower() not in LOOPBACK_HOSTS:
            return None, "only loopback origins are reached"
        try:
            return Upstream(host, port), None
        except OSError as e:
            return None, str(e)

    def tunnel(self):
        host, _, port = self.target.rpartition(":")
        try:
            port = int(port)
        except ValueError:
            self.log_now()
            return self.simple(400, "bad CONNECT target\n")
        up, error = self.origin(host, port)
        self.log_now()
        if up is None:
            self.keep_alive = False
            return self.simple(502, "cannot reach %s: %s\n" % (self.target, error))
        self.c.send(b"HTTP/1.1 200 Connection established\r\n\r\n")
        import select
        client = self.c.sock
        try:
            if self.c.buf:
                up.sock.sendall(self.c.buf)
                self.c.buf = b""
            pair = {client: up.sock, up.sock: client}
            while True:
                ready, _, _ = select.select(list(pair), [], [], 120)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return False
                    pair[s].sendall(data)
        except OSError:
            return False
        finally:
            up.close()

    def forward(self):
        body = Collect()
        counter = [0]
        try:
            self.c.read_body(self.headers, body, counter)
            self.entry["body_complete"] = True
        finally:
            self.entry["body_length"] = counter[0]
            self.entry["body_sha256"] = body.hexdigest()
        self.log_now()
        host = self.url.hostname or ""
        port = self.url.port or 80
        key = (host, port)
        up = self.c.upstreams.get(key)
        if up is None:
            up, error = self.origin(host, port)
            if up is None:
                return self.simple(502, "cannot reach %s:%d: %s\n" % (host, port, error))
            self.c.upstreams[key] = up
        data = b"".join(body.parts)
        target = self.url.path or "/"
        if self.url.query:
            target += "?" + self.url.query
        lines = ["%s %s HTTP/1.1" % (self.method, target)]
        lines += ["%s: %s" % (n, v) for n, v in self.headers if n.lower() not in HOP_BY_HOP]
        if data or self.method in ("POST", "PUT"):
            lines.append("Content-Length: %d" % len(data))
        try:
            up.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + data)
            return self.relay_response(up)
        except (OSError, ConnectionError):
            up.close()
            self.c.upstreams.pop(key, None)
            raise ClientGone()

    def relay_response(self, up):
        while True:
            status_line = up.read_line()
            code = int(status_line.split(b" ")[1])
            head = []
            while True:
                line = up.read_line()
                if line in (b"\r\n", b"\n"):
                    break
                head.append(line)
            if 100 <= code < 200:
                self.c.send(status_line + b"".join(head) + b"\r\n")
                continue
            break
        names = [h.split(b":", 1)[0].strip().lower() for h in head]
        values = [h.split(b":", 1)[1].strip().lower() if b":" in h else b"" for h in head]
        fields = dict(zip(names, values))
        out = [status_line] + [h for h, n in zip(head, names) if n not in (b"connection", b"keep-alive")]
        until_close = False
        if self.method == "HEAD" or code in (204, 304):
            mode = "none"
        elif b"chunked" in fields.get(b"transfer-encoding", b""):
            mode = "chunked"
        elif b"content-length" in fields:
            mode = "length"
        else:
            mode, until_close = "close", True
        if until_close or not self.keep_alive:
            self.keep_alive = False
            out.append(b"Connection: close\r\n")
        self.c.send(b"".join(out) + b"\r\n")
        if mode == "length":
            n = int(fields[b"content-length"])
            while n > 0:
                data = up.take(min(n, 65536))
                self.c.send(data)
                n -= len(data)
        elif mode == "chunked":
            while True:
                size_line = up.read_line()
                self.c.send(size_line)
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while True:
                        trailer = up.read_line()
                        self.c.send(trailer)
                        if trailer in (b"\r\n", b"\n"):
                            break
                    break
                n = size + 2  # the data and its CRLF
                while n > 0:
                    data = up.take(min(n, 65536))
                    self.c.send(data)
                    n -= len(data)
        elif mode == "close":
            try:
                while True:
                    self.c.send(up.take(65536))
            except ConnectionError:
                pass
        if b"close" in fields.get(b"connection", b"") or until_close:
            up.close()
            self.c.upstreams = {k: v for k, v in self.c.upstreams.items() if v is not up}
        return self.keep_alive


def ntlm_type2(challenge):
    def av(aid, value):
        return struct.pack("<HH", aid, len(value)) + value
    target = "VANTREL".encode("utf-16-le")
    info = (av(2, target) + av(1, "TESTSERVER".encode("utf-16-le")) +
            av(4, "vantrel.test".encode("utf-16-le")) + av(3, "testserver.vantrel.test".encode("utf-16-le")) +
            av(7, struct.pack("<Q", (int(time.time()) + 11644473600) * 10000000)) + av(0, b""))
    flags = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000
    header_len = 48
    t_off = header_len
    i_off = t_off + len(target)
    head = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(target), len(target), t_off) +
            struct.pack("<I", flags) + challenge + b"\0" * 8 + struct.pack("<HHI", len(info), len(info), i_off))
    assert len(head) == header_len
    return head + target + info


def parse_auth_params(text):
    """Parses name=value and name="quoted value" pairs separated by commas."""
    params = {}
    i, n = 0, len(text)
    while i < n:
        while i < n and text[i] in " ,\t":
            i += 1
        j = text.find("=", i)
        if j < 0:
            break
        name = text[i:j].strip().lower()
        i = j + 1
        if i < n and text[i] == '"':
            i += 1
            val = []
            while i < n and text[i] != '"':
                if text[i] == "\\" and i + 1 < n:
                    i += 1
                val.append(text[i])
                i += 1
            i += 1
            params[name] = "".join(val)
        else:
            j = text.find(",", i)
            if j < 0:
                j = n
            params[name] = text[i:j].strip()
            i = j
    return params


def parse_range(value, size):
    """(start, end) for one satisfiable byte range, "unsatisfiable", or None to serve it all."""
    unit, _, ranges = value.partition("=")
    if unit.strip().lower() != "bytes" or "," in ranges:
        return None
    first, sep, last = ranges.strip().partition("-")
    if not sep:
        return None
    try:
        if first == "":
            n = int(last)
            if n <= 0:
                return "unsatisfiable"
            return (max(0, size - n), size)
        start = int(first)
        end = int(last) + 1 if last else size
    except ValueError:
        return None
    if start >= size:
        return "unsatisfiable"
    if end <= start:
        return None
    return (start, min(end, size))


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, addr, tls_context, proxy=None):
        self.tls_context = tls_context
        self.proxy = proxy  # a dict of the proxy gate's settings: this port is a forward proxy
        super().__init__(addr, Handler)

    def handle_error(self, request, client_address):
        pass  # a client that misbehaves or goes away is part of testing


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--alt-port", type=int, default=None,
                    help="also listen on this port (0: a free one), printed as ALTPORT n")
    ap.add_argument("--control-port", type=int, default=None,
                    help="also listen without TLS on this port (0: a free one), printed as CONTROLPORT n")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--proxy", action="store_true",
                    help="the main and alt ports are a forward proxy (plain requests and CONNECT)")
    ap.add_argument("--proxy-auth", help="the proxy's gate: basic, digest, ntlm or any (none: no gate)")
    ap.add_argument("--proxy-user", default="puser")
    ap.add_argument("--proxy-pass", default="ppass")
    ap.add_argument("--proxy-offer", help="schemes the 407 lists, as offer=")
    ap.add_argument("--proxy-realm", default="vantrel-proxy")
    args = ap.parse_args()
    proxy = None
    if args.proxy:
        proxy = {"pauth": args.proxy_auth, "puser": args.proxy_user, "ppass": args.proxy_pass,
                 "poffer": args.proxy_offer, "realm": args.proxy_realm}

    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)

    servers = [Server((args.bind, args.port), ctx, proxy)]
    if args.alt_port is not None:
        servers.append(Server((args.bind, args.alt_port), ctx, proxy))
    if args.control_port is not None:
        servers.append(Server((args.bind, args.control_port), None))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if args.alt_port is not None:
        print("ALTPORT %d" % servers[1].server_address[1])
    if args.control_port is not None:
        print("CONTROLPORT %d" % servers[-1].server_address[1])
    print("PORT %d" % servers[0].server_address[1], flush=True)

    # A parent that gives us a pipe as stdin holds it open; its end (even a
    # crash) closes the pipe, and the server goes with it.
    import stat
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        os._exit(0)
    threading.Event().wait()


if __name__ == "__main__":
    main()
