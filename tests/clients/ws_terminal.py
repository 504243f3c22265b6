#!/usr/bin/python3
# A web BBS terminal in a text terminal, on python3-websockets: calls the
# board's WebSocket (sysx serve --web) as its page does, shows what comes as
# a PC terminal would (code page 437 as Unicode, a clear that also homes the
# cursor) and sends the keys typed as a PC terminal sends them.
#
#   ws_terminal.py ws://HOST:PORT/call
import asyncio
import os
import sys
import termios
import tty

import websockets


class PcScreen:
    """The board's bytes for this terminal; state kept across messages."""

    def __init__(self):
        self.state = "text"  # "esc" after ESC, "csi" in a control sequence
        self.params = ""

    def show(self, data):
        out = []
        for b in data:
            if self.state == "esc":
                self.state = "text"
                if b == 0x5B:
                    self.state, self.params = "csi", ""
                else:
                    out.append("\x1b" + chr(b))
            elif self.state == "csi":
                if 0x20 <= b <= 0x3F:
                    self.params += chr(b)
                    continue
                self.state = "text"
                out.append("\x1b[" + self.params + chr(b))
                if chr(b) == "J" and self.params == "2":
                    out.append("\x1b[H")
            elif b == 0x1B:
                self.state = "esc"
            elif b == 0x0C:
                out.append("\x1b[2J\x1b[H")
            elif b != 0:
                out.append(bytes([b]).decode("cp437"))
        return "".join(out)


def to_board(typed):
    text = typed.decode("utf-8", "replace").replace("\x7f", "\x08")
    return text.encode("cp437", "replace")


async def call(url):
    origin = "http://" + url.split("//", 1)[1].split("/", 1)[0]
    loop = asyncio.get_running_loop()
    keys = asyncio.Queue()
    loop.add_reader(sys.stdin.fileno(), lambda: keys.put_nowait(os.read(sys.stdin.fileno(), 1024)))
    screen = PcScreen()
    async with websockets.connect(url, subprotocols=["vistorg"], origin=origin) as ws:

        async def send_keys():
            while True:
                await ws.send(to_board(await keys.get()))

        sender = asyncio.ensure_future(send_keys())
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    sys.stdout.write(screen.show(message))
                    sys.stdout.flush()
        except websockets.ConnectionClosed:
            pass
        sender.cancel()


def main():
    saved = termios.tcgetattr(sys.stdin.fileno())
    tty.setraw(sys.stdin.fileno())
    try:
        asyncio.run(call(sys.argv[1]))
    finally:
        termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
        sys.stdout.write("\r\n")


if __name__ == "__main__":
    main()
