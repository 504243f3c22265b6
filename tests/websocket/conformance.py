#!/usr/bin/python3
"""The web way in against the WebSocket protocol, case by case, in the
groups of the Autobahn test suite: framing (1), pings and pongs (2),
reserved bits (3) and opcodes (4), fragmentation (5), UTF-8 in text
messages (6), closing (7) and limits (9); and the opening handshake and the
HTTP answers around it. The client side is wsproto (Debian's
python3-wsproto), a sans-I/O implementation that is not ours: it writes the
handshake and every well-formed frame, and reads everything serve sends.
The frames a well-behaved client never sends are written here by hand.

Usage: conformance.py SYSX DOOR [--tls]
Starts sysx serve --web on a tree of its own, runs every case, prints one
line per case and exits 1 when any failed (77: wsproto is missing, outside
CI).
"""

import base64
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

try:
    from wsproto import ConnectionType, WSConnection
    from wsproto.events import (AcceptConnection, BytesMessage, CloseConnection, Message, Ping, Pong,
                                RejectConnection, RejectData, Request, TextMessage)
    from wsproto.utilities import LocalProtocolError
except ImportError:
    print("python3-wsproto is not installed: the WebSocket conformance suite cannot run")
    sys.exit(1 if os.environ.get("CI") == "true" else 77)

WAIT = 10.0  # seconds for any one answer; every wait ends on what it waits for
PROMPT = b"What is your name? "
LIMIT = 64 * 1024  # the largest message serve takes


class Fail(Exception):
    pass


def frame(opcode, payload=b"", fin=True, rsv=0, masked=True, length=None):
    """One frame as a client writes it, masked unless told otherwise;
    length: what the header announces, when it is not the payload's."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


TEXT, BINARY, CONTINUATION, CLOSE, PING, PONG = 1, 2, 0, 8, 9, 10


class Board:
    """sysx serve --web on a tree of its own."""

    def __init__(self, sysx, door, tls, extra=()):
        self.dir = tempfile.mkdtemp(prefix="vistorg-ws-")
        subprocess.run([sysx, "init", self.dir, "--nodes", "24"], check=True, stdout=subprocess.DEVNULL)
        args = [sysx, "serve", self.dir, "--web", "127.0.0.1:0", "--nodes", "2-24", "--door", door,
                "--max-per-address", "100"] + list(extra)
        self.tls = tls
        if tls:
            cert, key = os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-keyout", key, "-out", cert], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            args += ["--web-cert", cert, "--web-key", key]
        # serve's log into a file: a pipe nobody reads would fill and hold serve.
        self.log = os.path.join(self.dir, "serve.log")
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT)
        end, m = time.monotonic() + 30, None
        while m is None and time.monotonic() < end and self.proc.poll() is None:
            with open(self.log, "rb") as f:
                m = re.search(r"web on 127\.0\.0\.1:(\d+)", f.read().decode(errors="replace"))
            time.sleep(0.02)
        if not m:
            with open(self.log, "rb") as f:
                raise SystemExit("serve did not start: " + f.read().decode(errors="replace"))
        self.port = int(m.group(1))
        self.host = "127.0.0.1:%d" % self.port
        self.origin = ("https://" if tls else "http://") + self.host

    def shared(self):
        """A call for cases that leave it open: one connection serves them
        one after another."""
        c = getattr(self, "_shared", None)
        # A fresh one well within serve's login time-out, which ends a call
        # that gives no name.
        if c is None or c.closed is not None or c.ended or time.monotonic() - c.opened > 20:
            if c is not None:
                c.close()
            c = self._shared = Call(self)
        return c

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        if self.tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s)
        return s


class Call:
    """One WebSocket call: wsproto on a socket, opened and at the prompt."""

    def __init__(self, board, protocol="binary", early=b""):
        """early: bytes sent in the same write as the handshake, before its
        answer; the name prompt is then not waited for."""
        self.opened = time.monotonic()
        self.sock = board.connect()
        self.ws = WSConnection(ConnectionType.CLIENT)
        self.text = b""       # what the door's side sent, as bytes
        self.events = []      # everything else wsproto read, in order
        self.closed = None    # the CloseConnection serve sent, once it came
        self.ended = False    # the TCP connection ended
        self.sock.sendall(self.ws.send(Request(host=board.host, target="/call", subprotocols=[protocol],
                                               extra_headers=[(b"Origin", board.origin.encode())])) + early)
        self.wait(lambda: any(isinstance(e, (AcceptConnection, RejectConnection)) for e in self.events),
                  "the handshake's answer")
        if not any(isinstance(e, AcceptConnection) for e in self.events):
            raise Fail("handshake refused: %r" % self.events)
        if not early:
            self.wait(lambda: PROMPT in self.text, "the name prompt")

    def pump(self, timeout):
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return
        except (ConnectionError, ssl.SSLError, OSError):
            data = b""
        if not data:
            self.ended = True
        try:
            self.ws.receive_data(data if data else None)
            for e in self.ws.events():
                if isinstance(e, Message):
                    self.text += e.data.encode() if isinstance(e.data, str) else bytes(e.data)
                elif isinstance(e, CloseConnection):
                    self.closed = e
                else:
                    self.events.append(e)
        except LocalProtocolError as e:
            self.events.append(e)

    def wait(self, done, what):
        end = time.monotonic() + WAIT
        while not done():
            left = end - time.monotonic()
            if left <= 0 or (self.ended and not done()):
                raise Fail("no %s (close %r, events %r)" % (what, self.closed, self.events[-3:]))
            self.pump(left)

    def send(self, event):
        self.sock.sendall(self.ws.send(event))

    def raw(self, data):
        try:
            self.sock.sendall(data)
        except (ConnectionError, ssl.SSLError, OSError):
            pass

    def pongs(self):
        return [e.payload for e in self.events if isinstance(e, Pong)]

    def alive(self):
        """Still open: a ping is answered with its own payload."""
        probe = os.urandom(8)
        self.send(Ping(payload=probe))
        self.wait(lambda: probe in self.pongs() or self.closed is not None, "pong")
        if self.closed is not None:
            raise Fail("closed with %d %r" % (self.closed.code, self.closed.reason))

    def expect_close(self, code, failed=False):
        """serve closes with code and then ends the connection; with failed
        it may also end the connection at once, with no close at all, as
        RFC 6455 lets a peer fail the connection."""
        self.wait(lambda: self.closed is not None, "close")
        if failed and self.closed.code == 1006:  # wsproto's word for an end without a close
            return
        if self.closed.code != code:
            raise Fail("closed with %s %r, not %s" % (self.closed.code, self.closed.reason, code))
        # The close answered, as a client must: serve then ends the
        # connection at once, not after waiting out the answer.
        try:
            self.send(self.closed.response())
        except (LocalProtocolError, OSError):
            pass
        self.wait(lambda: self.ended, "end of the connection")

    def echoed(self, typed):
        """What the caller typed came to the name prompt: it is echoed."""
        self.wait(lambda: typed in self.text.split(PROMPT, 1)[-1], "echo of %r" % typed)

    def close(self):
        """The closing handshake, so that serve's caller ends at once."""
        try:
            if self.closed is None:
                self.send(CloseConnection(code=1000))
            self.wait(lambda: self.ended, "end of the connection")
        except (LocalProtocolError, OSError):
            pass
        self.sock.close()


def http(board, request):
    """A request as bytes; serve's answer: the status line, the headers
    (lower-cased names) and the body."""
    s = board.connect()
    s.sendall(request)
    got = b""
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        try:
            part = s.recv(65536)
        except (socket.timeout, ConnectionError, ssl.SSLError, OSError):
            break
        if not part:
            break
        got += part
        head = got.split(b"\r\n\r\n", 1)
        if len(head) == 2:
            length = re.search(rb"(?im)^content-length:\s*(\d+)", head[0])
            if length and len(head[1]) >= int(length.group(1)):
                break
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def upgrade(board, host=None, origin=None, version="13", key=None, path="/call"):
    key = base64.b64encode(os.urandom(16)).decode() if key is None else key
    lines = ["GET %s HTTP/1.1" % path, "Host: " + (host or board.host), "Upgrade: websocket",
             "Connection: Upgrade", "Sec-WebSocket-Protocol: binary", "Origin: " + (origin or board.origin)]
    if version is not None:
        lines.append("Sec-WebSocket-Version: " + version)
    if key != "":
        lines.append("Sec-WebSocket-Key: " + key)
    return http(board, ("\r\n".join(lines) + "\r\n\r\n").encode())


SECURITY_HEADERS = ["content-security-policy", "x-content-type-options", "referrer-policy"]

# ---- the cases: each takes the board, raises Fail when serve is wrong


def case(group, name):
    def mark(f):
        f.group, f.title = group, name
        CASES.append(f)
        return f
    return mark


CASES = []


def refusal(group, title, data, code, failed=False):
    """A case: what the client sends on a fresh call, and the close code
    serve must end the call with."""
    @case(group, title)
    def _(board):
        c = Call(board)
        c.raw(data)
        c.expect_close(code, failed)


def sizes_case(group, name, opcode, size):
    @case(group, name)
    def run(board):
        c = board.shared()
        c.raw(frame(opcode, b"x" * size))
        c.alive()


for n in (0, 125, 126, 127, 128, 65535, LIMIT):
    sizes_case("1", "text message of %d bytes" % n, TEXT, n)
    sizes_case("1", "binary message of %d bytes" % n, BINARY, n)


@case("1", "a message split over TCP writes byte by byte")
def _(board):
    c = Call(board)
    for b in frame(TEXT, b"Ann"):
        c.raw(bytes([b]))
    c.echoed(b"Ann")
    c.alive()
    c.close()


# A server must fail the connection on a client frame that is not masked.
for title, data in (("text frame", frame(TEXT, b"x", masked=False)),
                    ("empty binary frame", frame(BINARY, masked=False)),
                    ("binary frame of 300 bytes (a 16-bit length)", frame(BINARY, b"u" * 300, masked=False)),
                    ("ping", frame(PING, b"p", masked=False)),
                    ("close", frame(CLOSE, struct.pack("!H", 1000), masked=False)),
                    ("continuation of a masked fragment", frame(TEXT, b"a", fin=False) +
                     frame(CONTINUATION, b"b", masked=False))):
    refusal("1", "an unmasked %s: protocol error" % title, data, 1002)


@case("1", "an unmasked frame after a masked one: protocol error, and only the masked one is taken")
def _(board):
    c = Call(board)
    c.raw(frame(TEXT, b"Al") + frame(TEXT, b"Zed", masked=False) + frame(TEXT, b"Bo"))
    c.expect_close(1002)
    typed = c.text.split(PROMPT, 1)[-1]
    if b"Zed" in typed or b"Bo" in typed:
        raise Fail("taken after the unmasked frame: %r" % typed)


@case("1", "an unmasked frame written byte by byte: protocol error")
def _(board):
    c = Call(board)
    for b in frame(BINARY, b"Zed", masked=False):
        c.raw(bytes([b]))
    c.expect_close(1002)


@case("1", "an unmasked frame in the handshake's own write, before its answer: protocol error")
def _(board):
    c = Call(board, early=frame(TEXT, b"Zed", masked=False))
    c.expect_close(1002)


@case("2", "ping without payload: pong without payload")
def _(board):
    c = board.shared()
    c.raw(frame(PING))
    c.wait(lambda: b"" in c.pongs(), "pong")


@case("2", "ping of 125 bytes, binary: pong with the same")
def _(board):
    c = board.shared()
    payload = bytes(range(125))
    c.raw(frame(PING, payload))
    c.wait(lambda: payload in c.pongs(), "pong")


refusal("2", "ping of 126 bytes: protocol error (the call is failed)", frame(PING, b"p" * 126), 1002, failed=True)


@case("2", "unasked pong: ignored")
def _(board):
    c = board.shared()
    c.raw(frame(PONG, b"unasked"))
    c.alive()


@case("2", "ten pings one after another: ten pongs, in order")
def _(board):
    c = board.shared()
    payloads = [b"ping %d" % i for i in range(10)]
    before = len(c.pongs())
    for p in payloads:
        c.raw(frame(PING, p))
        c.wait(lambda: p in c.pongs(), "pong")
    if c.pongs()[before:] != payloads:
        raise Fail("pongs %r" % c.pongs()[before:])


@case("2", "ten pings at once: answered (a pong for each is not owed), the call goes on")
def _(board):
    c = board.shared()
    before = len(c.pongs())
    c.raw(b"".join(frame(PING, b"ping %d" % i) for i in range(10)))
    c.alive()
    if any(p not in [b"ping %d" % i for i in range(10)] for p in c.pongs()[before:-1]):
        raise Fail("pongs %r" % c.pongs()[before:])


for rsv in (1, 2, 4, 7):
    refusal("3", "reserved bits %d on a text frame: protocol error" % rsv, frame(TEXT, b"x", rsv=rsv), 1002)
    refusal("3", "reserved bits %d on a ping: protocol error" % rsv, frame(PING, b"x", rsv=rsv), 1002)

for opcode in (3, 5, 7, 0xB, 0xD, 0xF):
    refusal("4", "reserved opcode %X: protocol error" % opcode, frame(opcode, b"x"), 1002)


refusal("5", "a ping in fragments: protocol error", frame(PING, b"a", fin=False) + frame(CONTINUATION, b"b"), 1002)
refusal("5", "a continuation with no message begun: protocol error", frame(CONTINUATION, b"x"), 1002)


@case("5", "a text message in three fragments, a ping among them")
def _(board):
    c = Call(board)
    c.raw(frame(TEXT, b"Bo", fin=False) + frame(PING, b"between") + frame(CONTINUATION, b"b", fin=False) +
          frame(CONTINUATION, b"by"))
    c.wait(lambda: b"between" in c.pongs(), "pong between the fragments")
    c.echoed(b"Bobby")
    c.close()


refusal("5", "a new message before the last one's end: protocol error",
        frame(TEXT, b"a", fin=False) + frame(TEXT, b"b"), 1002)


@case("5", "a message of 100 fragments of one byte")
def _(board):
    c = Call(board)
    data = b"abcdefghij" * 10
    c.raw(frame(BINARY, data[:1], fin=False) + b"".join(frame(CONTINUATION, data[i:i + 1], fin=i == 99)
                                                     for i in range(1, 100)))
    c.alive()
    c.echoed(data[:30])
    c.close()


VALID_UTF8 = ["\u03ba\u1f79\u03c3\u03bc\u03b5".encode(), b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf",
              b"\xef\xbf\xbf", b"\xed\x9f\xbf", b"\xee\x80\x80"]
INVALID_UTF8 = [b"\xc0\x80", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf8\x88\x80\x80\x80",
                b"\xff", b"\x80", b"a\xce", b"\xce\xba\xe1"]

for i, text in enumerate(VALID_UTF8):
    def valid_case(text=text, i=i):
        @case("6", "valid UTF-8 %d (%s) whole and split at every byte" % (i + 1, text.hex()))
        def _(board):
            c = board.shared()
            c.raw(frame(TEXT, text))
            for cut in range(1, len(text)):
                c.raw(frame(TEXT, text[:cut], fin=False) + frame(CONTINUATION, text[cut:]))
            c.alive()
    valid_case()

for i, text in enumerate(INVALID_UTF8):
    refusal("6", "invalid UTF-8 %d (%s) in a text message: refused" % (i + 1, text.hex()), frame(TEXT, text), 1007)
    refusal("6", "invalid UTF-8 %d (%s) across fragments: refused" % (i + 1, text.hex()),
            frame(TEXT, text[:1], fin=False) + frame(CONTINUATION, text[1:]), 1007)


@case("6", "the same bytes in a binary message are no text: taken")
def _(board):
    c = board.shared()
    c.raw(b"".join(frame(BINARY, t) for t in INVALID_UTF8))
    c.alive()


@case("7", "a close without payload: answered, then the end")
def _(board):
    c = Call(board)
    c.raw(frame(CLOSE))
    c.wait(lambda: c.closed is not None, "close")
    if c.closed.code not in (1000, 1005):
        raise Fail("answered with %d" % c.closed.code)
    c.wait(lambda: c.ended, "end of the connection")


@case("7", "nothing after a close is taken")
def _(board):
    c = Call(board)
    c.raw(frame(CLOSE, struct.pack("!H", 1000)) + frame(TEXT, b"late") + frame(PING, b"late"))
    c.expect_close(1000)
    if b"late" in c.text or b"late" in c.pongs():
        raise Fail("a frame after the close was taken")


refusal("7", "a close with one byte of payload: protocol error", frame(CLOSE, b"\x03"), 1002)
refusal("7", "a close with a reason of 123 bytes: answered", frame(CLOSE, struct.pack("!H", 1000) + b"r" * 123), 1000)
refusal("7", "a close whose reason is not UTF-8: refused",
        frame(CLOSE, struct.pack("!H", 1000) + b"\xce\xba\xe1\xbd"), 1007)
for code in (1000, 1001, 1003, 1007, 1011, 3000, 4999):
    refusal("7", "close code %d: answered with it" % code, frame(CLOSE, struct.pack("!H", code)), code)
for code in (0, 999, 1004, 1005, 1006, 1015, 2999, 5000, 65535):
    refusal("7", "close code %d: protocol error" % code, frame(CLOSE, struct.pack("!H", code)), 1002)


@case("9", "a message of %d bytes in fragments of 1000" % LIMIT)
def _(board):
    c = board.shared()
    data = b"y" * LIMIT
    parts = [data[i:i + 1000] for i in range(0, LIMIT, 1000)]
    c.raw(b"".join(frame(BINARY if i == 0 else CONTINUATION, p, fin=i == len(parts) - 1)
                   for i, p in enumerate(parts)))
    c.alive()


refusal("9", "a message one byte over the limit: too big", frame(TEXT, b"z" * (LIMIT + 1)), 1009)
refusal("9", "fragments that add up past the limit: too big",
        frame(BINARY, b"z" * LIMIT, fin=False) + frame(CONTINUATION, b"z"), 1009)
refusal("9", "a frame announced past the limit is refused before its payload",
        frame(BINARY, b"", length=1 << 40)[:14] + b"q" * 4096, 1009)


@case("9", "a thousand small messages in a row")
def _(board):
    c = board.shared()
    c.raw(b"".join(frame(BINARY, b"k") for _ in range(1000)))
    c.alive()


# ---- the opening handshake and the HTTP answers around it


def expect_refusal(answer, status):
    line, headers, body = answer
    if not re.match(r"HTTP/1\.1 %d " % status, line):
        raise Fail("answered %r, not HTTP/1.1 %d" % (line, status))
    return headers, body


@case("0", "a handshake of version 13: taken")
def _(board):
    line, headers, _ = upgrade(board)
    if not line.startswith("HTTP/1.1 101 "):
        raise Fail(line)


for version in ("8", "14", "12", "13x"):
    def version_case(version=version):
        @case("0", "a handshake of version %s: 426, naming version 13" % version)
        def _(board):
            headers, _ = expect_refusal(upgrade(board, version=version), 426)
            if headers.get("sec-websocket-version") != "13":
                raise Fail("no Sec-WebSocket-Version: 13 in %r" % headers)
    version_case()


@case("0", "a handshake without a version: refused")
def _(board):
    expect_refusal(upgrade(board, version=None), 400)


for key in ("", "c2hvcnQ=", base64.b64encode(os.urandom(17)).decode(), "!!!!!!!!!!!!!!!!!!!!!!==",
            base64.b64encode(os.urandom(15)).decode()):
    def key_case(key=key):
        @case("0", "a handshake with the key %r: refused" % key)
        def _(board):
            expect_refusal(upgrade(board, key=key), 400)
    key_case()


@case("0", "a page at another name (DNS rebinding) is let in only where no names are given")
def _(board):
    line, _, _ = upgrade(board, host="evil.example", origin=("https://" if board.tls else "http://") + "evil.example")
    if not line.startswith("HTTP/1.1 101 "):
        raise Fail("without --web-name: " + line)


@case("0", "a refusal at another path is an HTTP/1.1 answer")
def _(board):
    expect_refusal(upgrade(board, path="/elsewhere"), 404)


@case("0", "404 and 405 carry the page's security headers and link nothing")
def _(board):
    page_line, page_headers, _ = http(board, ("GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % board.host).encode())
    if not page_line.startswith("HTTP/1.1 200 "):
        raise Fail("the page: " + page_line)
    for request, status in ((b"GET /no-such-file HTTP/1.1\r\nHost: %s\r\n\r\n", 404),
                            (b"POST / HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\n\r\n", 405)):
        headers, body = expect_refusal(http(board, request % board.host.encode()), status)
        for name in SECURITY_HEADERS:
            if headers.get(name) != page_headers.get(name):
                raise Fail("%d: %s is %r, the page's %r" % (status, name, headers.get(name), page_headers.get(name)))
        if re.search(rb"(?i)(href|src)\s*=", body):
            raise Fail("%d links: %r" % (status, body))
        if status == 405 and "GET" not in headers.get("allow", ""):
            raise Fail("405 without Allow: GET: %r" % headers)


def run_named_board(sysx, door, tls):
    """--web-name: only the board's own names in Host and Origin."""
    board = Board(sysx, door, tls, ["--web-name", "bbs.example,127.0.0.1"])
    scheme = "https://" if tls else "http://"
    results = []
    checks = [
        ("the board's own name is let in", dict(host="bbs.example", origin=scheme + "bbs.example"), 101),
        ("its address with the port is let in", dict(), 101),
        ("another Host is refused", dict(host="evil.example", origin=scheme + "evil.example"), 421),
        ("another Origin is refused", dict(host="bbs.example", origin=scheme + "evil.example"), 403),
        ("another port of the name is let in", dict(host="bbs.example:8443", origin=scheme + "bbs.example:8443"), 101),
    ]
    try:
        for title, args, status in checks:
            line, _, _ = upgrade(board, **args)
            ok = re.match(r"HTTP/1\.1 %d " % status, line) is not None
            results.append(("0", "--web-name: " + title, None if ok else "answered %r, not %d" % (line, status)))
        line, _, _ = http(board, b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n")
        ok = line.startswith("HTTP/1.1 421 ")
        results.append(("0", "--web-name: the page at another name is refused", None if ok else line))
    finally:
        board.stop()
    return results


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    sysx, door, tls = sys.argv[1], sys.argv[2], "--tls" in sys.argv[3:]
    only = os.environ.get("VISTORG_WS_CASE", "")
    board = Board(sysx, door, tls)
    results = []

    def report(group, title, why):
        print("%-4s %s: %s" % (group, title, "ok" if why is None else "FAILED: " + why), flush=True)
        results.append(why)

    try:
        for f in CASES:
            if only and only not in f.title:
                continue
            try:
                f(board)
                report(f.group, f.title, None)
            except Fail as e:
                report(f.group, f.title, str(e))
            except Exception as e:  # a case that breaks is a failed case, the others still run
                report(f.group, f.title, "%s: %s" % (type(e).__name__, e))
    finally:
        board.stop()
    if not only:
        for r in run_named_board(sysx, door, tls):
            report(*r)
    failed = sum(why is not None for why in results)
    print("%d cases, %d failed (%s)" % (len(results), failed, "wss" if tls else "ws"))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
