// Calls into sysx serve --web from a real browser (Debian's chromium, driven
// by puppeteer-core), as a caller would, and checks what the page shows
// against the door's own screen, which the door's console socket tells.
//
//   node web_call.cjs SOURCE_DIR BUILD_DIR SCENARIO
//
// SCENARIO: call, chat, keys, glyphs, tls, drop, origin, busy, sizes, bar, ime,
// reader. Screenshots go to BUILD_DIR/web_<scenario>*.png.
"use strict";

const path = require("path");
const fs = require("fs");
const os = require("os");
const net = require("net");
const http = require("http");
const { spawn, execFileSync } = require("child_process");

const [source, build, scenario] = process.argv.slice(2);
const puppeteer = require(path.join(source, "tests/browser/node_modules/puppeteer-core"));
const sysx = path.join(build, "sysx");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function check(ok, what) {
  if (!ok) throw new Error(what);
}

async function until(fn, ms, what) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(50);
  }
}

// A BBS tree with a log whose names are not all ASCII, and serve on it.
class Board {
  constructor() {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vistorg-web-"));
    this.dir = path.join(this.tmp, "bbs");
    execFileSync(sysx, ["init", this.dir, "--nodes", "3"]);
    execFileSync(sysx, ["addcall", this.dir, "--name", "Zoë Ångström", "--group", "Café Überall", "--baud", "115k"]);
    execFileSync(sysx, ["addcall", this.dir, "--name", "Ñandú Çelik", "--group", "Fürth ½ Köln"]);
    this.log = "";
  }
  // On a port of its own unless args say where.
  async start(args = [], env = {}) {
    const where = args.includes("--web") ? [] : ["--web", "127.0.0.1:0"];
    this.proc = spawn(sysx, ["serve", this.dir, ...where, "--nodes", "2-3", ...args], {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    this.proc.stdout.on("data", (d) => (this.log += d));
    this.proc.stderr.on("data", (d) => (this.log += d));
    const m = await until(() => /serving .* on 127\.0\.0\.1:(\d+)/.exec(this.log), 10000, "serve to start");
    this.url = "http://127.0.0.1:" + m[1] + "/";
    this.port = Number(m[1]);
  }
  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill("SIGTERM");
      await until(() => this.proc.exitCode !== null, 40000, "serve to close");
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
  // The caller processes serve runs (its children).
  callerPids() {
    const pids = [];
    for (const e of fs.readdirSync("/proc")) {
      if (!/^\d+$/.test(e)) continue;
      try {
        const stat = fs.readFileSync(`/proc/${e}/stat`, "utf8");
        if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === this.proc.pid) pids.push(Number(e));
      } catch (_) {}
    }
    return pids;
  }
}

// The door's own screen through its console socket: 25 rows of 80 cells
// (code page 437 byte, PC attribute); with mode "K" also its keyboard.
class DoorConsole {
  static async attach(socketPath, mode) {
    const c = new DoorConsole();
    c.cells = Array.from({ length: 25 }, () => Array.from({ length: 80 }, () => [0x20, 0x07]));
    c.buffer = Buffer.alloc(0);
    c.ended = false;
    c.sock = net.connect(socketPath);
    await new Promise((resolve, reject) => {
      c.sock.once("connect", resolve);
      c.sock.once("error", reject);
    });
    c.sock.on("data", (d) => c.take(d));
    c.sock.on("close", () => (c.ended = true));
    c.send("H", Buffer.from(["V", "S", "T", "C"].map((x) => x.charCodeAt(0)).concat([1, mode.charCodeAt(0)])));
    c.frames = 0;
    await until(() => c.frames > 0, 5000, "the door's first screen");
    return c;
  }
  send(type, payload) {
    const head = Buffer.from([type.charCodeAt(0), payload.length & 255, payload.length >> 8]);
    this.sock.write(Buffer.concat([head, payload]));
  }
  key(ascii, scan = 0) {
    this.send("K", Buffer.from([ascii, scan]));
  }
  type(text) {
    for (const ch of text) this.key(ch.charCodeAt(0));
  }
  take(d) {
    this.buffer = Buffer.concat([this.buffer, d]);
    while (this.buffer.length >= 3) {
      const len = this.buffer[1] | (this.buffer[2] << 8);
      if (this.buffer.length < 3 + len) break;
      const type = String.fromCharCode(this.buffer[0]);
      const p = this.buffer.subarray(3, 3 + len);
      this.buffer = this.buffer.subarray(3 + len);
      if (type !== "F") continue;
      for (let at = 3; at + 3 <= p.length; ) {
        const row = p[at], col = p[at + 1], n = p[at + 2];
        at += 3;
        for (let i = 0; i < n; i++, at += 2) this.cells[row][col + i] = [p[at], p[at + 1]];
      }
      this.frames++;
    }
  }
  rowText(table, r) {
    return this.cells[r].map(([ch]) => table[ch]).join("");
  }
  close() {
    this.sock.destroy();
  }
}

async function openBrowser() {
  return puppeteer.launch({
    executablePath: process.env.VISTORG_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-extensions", "--ignore-certificate-errors"],
  });
}

async function openPage(browser, url, viewport = { width: 1100, height: 760 }) {
  const page = await browser.newPage();
  page.problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.problems.push(m.text());
  });
  page.on("pageerror", (e) => page.problems.push(String(e)));
  // Nothing but the board itself may be asked for anything.
  page.on("request", (r) => {
    const own = url.replace(/^https?:/, "");
    if (!/^(https?|wss?):/.test(r.url()) || !r.url().replace(/^[a-z]+:/, "").startsWith(own)) {
      if (!r.url().startsWith("data:"))
        page.problems.push("asked a third party: " + r.url());
    }
  });
  await page.setViewport(viewport);
  // The page's hook for tests: a caller's page has none.
  await page.evaluateOnNewDocument(() => (window.vistorgTest = true));
  await page.goto(url);
  return page;
}

const screenOf = (page) => page.evaluate(async () => {
  await window.vistorg.idle();
  return window.vistorg.screen();
});
const screenText = async (page) => (await screenOf(page)).map((r) => r.text).join("\n");
const stateOf = (page) => page.evaluate(() => window.vistorg.state());
async function waitText(page, text, ms = 15000) {
  return until(async () => (await screenText(page)).includes(text), ms, JSON.stringify(text) + " on the page");
}

// A port no one listens on now, for a board whose origins name it.
async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const port = s.address().port;
  await new Promise((r) => s.close(r));
  return port;
}

// What a WebSocket of the page's kind at url is told first: the board's
// text message, or "closed".
function firstNote(page, url) {
  return page.evaluate((u) => new Promise((resolve) => {
    const ws = new WebSocket(u, "vistorg");
    ws.onmessage = (e) => {
      if (typeof e.data === "string") {
        ws.close();
        resolve(e.data);
      }
    };
    ws.onclose = () => resolve("closed");
  }), url);
}

// The browser's network for the page, on and off as a phone's comes and
// goes (DevTools' network emulation): offline(true) takes it away.
async function networkSwitch(page) {
  const cdp = await page.target().createCDPSession();
  await cdp.send("Network.enable");
  return (on) => cdp.send("Network.emulateNetworkConditions",
                          { offline: on, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
}

// Calls in from the page and gives the name; returns when the door runs.
async function callIn(page, name) {
  await until(async () => (await stateOf(page)).open, 10000, "the page to connect");
  await waitText(page, "What is your name?");
  await page.keyboard.type(name);
  await page.keyboard.press("Enter");
}

// The door's colour code for white (F) sends ESC[0;1m, which at every
// ANSI terminal also ends the background; the door's own screen keeps the
// background it had. There, and only there, the caller sees black.
function sameColours(doorAttr, pageAttr) {
  return pageAttr === doorAttr || ((doorAttr & 0x0f) === 0x0f && pageAttr === (doorAttr & 0x8f));
}

function hexRow(attrs) {
  return attrs.map((a) => a.toString(16).padStart(2, "0")).join("");
}


// The screens the page is tried at: a desk, three phones upright (the
// smallest the page is made for first), one sideways.
const SIZES = [
  { width: 1280, height: 800 },
  { width: 320, height: 568, hasTouch: true, isMobile: true },
  { width: 412, height: 915, hasTouch: true, isMobile: true },
  { width: 360, height: 740, hasTouch: true, isMobile: true },
  { width: 800, height: 400, hasTouch: true, isMobile: true },
];
const sizeName = (v) => `${v.width}x${v.height}`;

// What of the page lies beyond the screen's width, and which keys of the
// bar are not wholly on the screen or cut short.
const layoutOf = (page) => page.evaluate(() => {
  const w = window.innerWidth;
  const keys = [...document.querySelectorAll("#keys button")];
  const shown = getComputedStyle(document.getElementById("keys")).display !== "none";
  return {
    overflow: Math.max(document.documentElement.scrollWidth, document.body.scrollWidth) - w,
    shown,
    badKeys: !shown ? [] : keys.filter((b) => {
      const r = b.getBoundingClientRect();
      return r.left < 0 || r.right > w || r.width < 24 || r.bottom > window.innerHeight || b.scrollWidth > b.clientWidth;
    }).map((b) => `${b.textContent} ${JSON.stringify(b.getBoundingClientRect())} ${b.scrollWidth}/${b.clientWidth}`),
  };
});

// A door of the test's own that writes down what it reads for a few
// seconds, for the scenarios that check the bytes keys send.
function keysDoor(board, seconds = 4) {
  const out = path.join(board.tmp, "keys.out");
  const door = path.join(board.tmp, "keys-door.sh");
  fs.writeFileSync(door, `#!/bin/sh\ntimeout ${seconds} cat <&3 >"$KEYS_OUT"\n`, { mode: 0o755 });
  return { out, args: ["--door", door], env: { KEYS_OUT: out } };
}

// ---- The scenarios.

const scenarios = {
  // The bulletin as the door shows it, cell for cell, and Space ends the
  // door, which writes its drop file back.
  async call(board, browser) {
    // The board's own name: the page's title, its status line and the greeting.
    execFileSync(sysx, ["set", path.join(board.dir, "SYSX.CFG"), "board-name=Café <Noir> & Co"]);
    await board.start();
    const page = await openPage(browser, board.url);
    await until(async () => (await stateOf(page)).open, 10000, "the page to connect");
    check((await page.title()) === "Café <Noir> & Co", "the page's title: " + (await page.title()));
    const connected = (await stateOf(page)).text;
    check(/^Connected to Café <Noir> & Co at 127\.0\.0\.1:\d+$/.test(connected), "the status line: " + connected);
    await waitText(page, "Café <Noir> & Co, node 2.");
    const dropFile = path.join(board.dir, "NODE2", "SXDOOR.2");
    const before = fs.statSync(dropFile).mtimeMs;
    // A typing slip mended with Backspace on the way.
    await callIn(page, "Jürgen Grx\böß");
    await waitText(page, "Space to Resume");
    const table = await page.evaluate(() => window.vistorg.cp437);
    const door = await DoorConsole.attach(path.join(board.dir, "CONSOLE", "node2.sock"), "W");
    // Both at rest: the door waits at its pause prompt. The door's window
    // is its screen's rows 3 to 25, under the status bar: the caller's
    // rows 1 to 23.
    const diffs = () => {
      const found = [];
      for (let r = 0; r < 23; r++) {
        const mine = door.rowText(table, r + 2), theirs = screen[r].text;
        const attrs = door.cells[r + 2].map(([, a]) => a);
        const same = attrs.every((a, c) => sameColours(a, screen[r].attrs[c]));
        if (mine !== theirs || !same)
          found.push(`row ${r + 1}:\n door ${mine}\n page ${theirs}\n door ${hexRow(attrs)}\n page ${hexRow(screen[r].attrs)}`);
      }
      return found;
    };
    let screen;
    await until(async () => {
      screen = await screenOf(page);
      return diffs().length === 0;
    }, 5000, "the page's screen to equal the door's").catch(() => {});
    // Below what the door's window shows, the caller's screen is empty.
    for (let r = 23; r < 25; r++) check(screen[r].text.trim() === "", `page row ${r + 1} is not empty: ${screen[r].text}`);
    check(diffs().length === 0, "the page and the door differ:\n" + diffs().join("\n"));
    const text = screen.map((r) => r.text).join("\n");
    check(text.includes("Ñandú Çelik") && text.includes("Fürth ½ Köln"), "the log's names on the page");
    await page.screenshot({ path: path.join(build, "web_call.png") });
    door.close();

    await page.keyboard.press("Space");
    await waitText(page, "Thanks for calling!");
    await until(async () => (await stateOf(page)).kind === "ended", 10000, "the page to say the board hung up");
    const state = await stateOf(page);
    check(state.again && /hung up/.test(state.text), "the page offers to call again: " + JSON.stringify(state));
    check(fs.statSync(dropFile).mtimeMs > before, "the drop file was written back");
    const drop = execFileSync(sysx, ["show", dropFile]).toString();
    check(/callerName .*shows as "Jürgen Größ"/.test(drop), "the caller's name in the drop file:\n" + drop);
    await until(() => /node 2 "Jürgen Größ" 127\.0\.0\.1:\d+ web .*door exit 0/.test(board.log), 10000, "the call's log line");
    const log = execFileSync(sysx, ["show", path.join(board.dir, "DATA", "LASTCALL.DAT")]).toString();
    check(/userName\s+"J\\x81rgen Gr\\x94\\xE1".*\n.*groupLocation\s+"Web"/.test(log), "the call in the last-call log, come by the web:\n" + log);
    check(page.problems.length === 0, "the page reported: " + page.problems.join("; "));
  },

  // F1: the sysop and the caller type to each other, each seeing both.
  async chat(board, browser) {
    await board.start();
    const page = await openPage(browser, board.url);
    await callIn(page, "Chatty Caller");
    await waitText(page, "Space to Resume");
    const door = await DoorConsole.attach(path.join(board.dir, "CONSOLE", "node2.sock"), "K");
    const table = await page.evaluate(() => window.vistorg.cp437);
    const doorText = () => door.cells.map((_, r) => door.rowText(table, r)).join("\n");
    door.key(0, 0x3b); // F1
    await waitText(page, "This is Sysop, How can I help you?");
    door.type("Hello from the sysop");
    await waitText(page, "Hello from the sysop");
    await page.keyboard.type("Hi sysop, caller here");
    await waitText(page, "Hi sysop, caller here");
    await until(() => doorText().includes("Hi sysop, caller here"), 5000, "the caller's words on the door's screen");
    await page.screenshot({ path: path.join(build, "web_chat.png") });
    await page.keyboard.press("Enter");
    await page.keyboard.type("exit");
    await page.keyboard.press("Enter");
    await waitText(page, "Ending Chat.");
    await waitText(page, "Thanks for calling!");
    await until(() => /node 2 "Chatty Caller" .*door exit 0/.test(board.log), 10000, "the call's log line");
    door.close();
  },

  // The bytes each key sends, as a door reads them: a door of the test's
  // own that writes down what it reads for a few seconds.
  async keys(board, browser) {
    const { out, args, env } = keysDoor(board);
    await board.start(args, env);
    const page = await openPage(browser, board.url, { width: 800, height: 600, hasTouch: true, isMobile: false });
    await callIn(page, "Keys");
    await until(() => fs.existsSync(out), 10000, "the door to start");
    await sleep(200);
    await page.keyboard.type("aZ09");
    for (const k of ["Enter", "Backspace", "Escape", "Tab", "ArrowUp", "ArrowDown", "ArrowRight", "ArrowLeft"])
      await page.keyboard.press(k);
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.setData("text/plain", "pasted ½");
      document.querySelector(".xterm-helper-textarea").dispatchEvent(
        new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    check(await page.evaluate(() => getComputedStyle(document.getElementById("keys")).display !== "none"),
          "the key bar shows on a touch screen");
    for (const k of ["esc", "up", "down", "left", "right", "space", "enter"]) await page.tap(`#keys [data-send=${k}]`);
    await page.screenshot({ path: path.join(build, "web_keys.png") });
    await waitText(page, "Thanks for calling!", 15000);
    const got = fs.readFileSync(out);
    const want = Buffer.concat([
      Buffer.from("aZ09\r\x08\x1b\t\x1b[A\x1b[B\x1b[C\x1b[Dpasted ", "latin1"), Buffer.from([0xab]),
      Buffer.from("\x1b\x1b[A\x1b[B\x1b[D\x1b[C \r", "latin1"),
    ]);
    check(got.equals(want), `the door read ${JSON.stringify(got.toString("latin1"))}, not ${JSON.stringify(want.toString("latin1"))}`);
  },

  // Every character of code page 437 that a line can carry, box and block
  // characters joined, the bright backgrounds and blinking.
  async glyphs(board, browser) {
    await board.start();
    const page = await openPage(browser, board.url);
    await waitText(page, "What is your name?");
    const controls = new Set([0x00, 0x07, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1b]);
    const shown = [];
    for (let b = 0; b < 256; b++) if (!controls.has(b)) shown.push(b);
    const rows = [];
    for (let i = 0; i < shown.length; i += 62) rows.push(shown.slice(i, i + 62));
    const bytes = [...Buffer.from("\x1b[2J")];
    for (const r of rows) bytes.push(...r, 0x0d, 0x0a);
    bytes.push(...Buffer.from("\r\n  ", "latin1"), 0xc9, 0xcd, 0xcd, 0xcb, 0xcd, 0xcd, 0xbb, 0x20, 0xda, 0xc4, 0xc2, 0xc4, 0xbf,
               ...Buffer.from("\r\n  ", "latin1"), 0xba, 0xdb, 0xdb, 0xba, 0xb2, 0xb1, 0xba, 0x20, 0xb3, 0xb0, 0xb3, 0xdf, 0xb3,
               ...Buffer.from("\r\n  ", "latin1"), 0xc8, 0xcd, 0xcd, 0xca, 0xcd, 0xcd, 0xbc, 0x20, 0xc0, 0xc4, 0xc1, 0xdc, 0xd9,
               ...Buffer.from("\r\n\r\n\x1b[5;31mBLINK\x1b[0m \x1b[0;104mBRIGHT\x1b[0m \x1b[1;33;44mYELLOW\x1b[0m", "latin1"),
               // Blink ended, the colour stays; a bell inside a sequence
               // rings and the sequence goes on.
               ...Buffer.from("\r\n\x1b[5;31mB\x1b[25mS\x1b[1\x07;32mG\x1b[0m", "latin1"));
    await page.evaluate((b) => window.vistorg.receive(new Uint8Array(b)), bytes);
    const screen = await screenOf(page);
    const table = await page.evaluate(() => window.vistorg.cp437);
    rows.forEach((r, i) => {
      const want = r.map((b) => table[b]).join("");
      check(screen[i].text.startsWith(want), `row ${i + 1}: ${screen[i].text} is not ${want}`);
    });
    const colours = screen[rows.length + 5];
    check(colours.text.startsWith("BLINK BRIGHT YELLOW"), "the colour line: " + colours.text);
    check(colours.attrs[0] === 0x84, "blinking red: " + colours.attrs[0].toString(16));
    check(colours.attrs[6] === 0x97, "a bright blue background: " + colours.attrs[6].toString(16));
    check(colours.attrs[13] === 0x1e, "yellow on blue: " + colours.attrs[13].toString(16));
    const after = screen[rows.length + 6];
    check(after.text.startsWith("BSG"), "the line after: " + after.text);
    check(hexRow(after.attrs.slice(0, 3)) === "84040a", "blinking red, steady red, bright green: " + hexRow(after.attrs.slice(0, 3)));
    // A sequence split across two messages, as the board's writes may be.
    await page.evaluate(() => {
      window.vistorg.receive(new Uint8Array([0x1b, 0x5b, 0x33]));
      window.vistorg.receive(new Uint8Array([0x33, 0x6d, 0x43, 0x1b, 0x5b, 0x30, 0x6d]));
    });
    const split = (await screenOf(page))[rows.length + 6];
    check(split.text.startsWith("BSGC") && split.attrs[3] === 0x06, "a split sequence: " + split.text + " " + hexRow(split.attrs.slice(0, 4)));
    // In the PC font, the board's own, once it has loaded; the system's
    // font is the other choice, and is remembered.
    await until(() => page.evaluate(() => window.vistorg.fontFamily().startsWith('"Vistorg VGA"') &&
                                           document.fonts.check('16px "Vistorg VGA"')), 10000, "the PC font");
    await page.screenshot({ path: path.join(build, "web_glyphs.png") });
    await page.select("#font", "system");
    await until(() => page.evaluate(() => !window.vistorg.fontFamily().includes("Vistorg")), 5000, "the system font");
    check(await page.evaluate(() => localStorage.getItem("vistorg.font")) === "system", "the font choice is remembered");
    await sleep(300);
    await page.screenshot({ path: path.join(build, "web_glyphs_system.png") });
    await page.select("#font", "pc");
    await until(() => page.evaluate(() => window.vistorg.fontFamily().startsWith('"Vistorg VGA"')), 5000, "the PC font again");
    await sleep(300);
    // The blinking word comes and goes; the rest stays.
    const box = await page.evaluate(() => {
      const r = document.querySelector(".xterm-screen").getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width / 80, h: r.height / 25 };
    });
    const clip = { x: box.x, y: box.y + box.h * (rows.length + 5), width: box.w * 5, height: box.h };
    const shots = new Set();
    for (let i = 0; i < 8 && shots.size < 2; i++) {
      shots.add((await page.screenshot({ clip, encoding: "base64" })).toString());
      await sleep(150);
    }
    check(shots.size === 2, "the blinking text blinks");
    check(page.problems.length === 0, "the page reported: " + page.problems.join("; "));
  },

  // Over HTTPS the page calls in over WSS (the test's own certificate, which
  // this browser is told to take).
  async tls(board, browser) {
    const cert = path.join(board.tmp, "cert.pem"), key = path.join(board.tmp, "key.pem");
    execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                             "-keyout", key, "-out", cert], { stdio: "ignore" });
    await board.start(["--web-cert", cert, "--web-key", key]);
    const page = await openPage(browser, board.url.replace("http:", "https:"));
    await callIn(page, "Secure Caller");
    await waitText(page, "Space to Resume");
    check(await page.evaluate(() => location.protocol === "https:"), "the page came over HTTPS");
    await page.keyboard.press("Space");
    await waitText(page, "Thanks for calling!");
    await until(() => /node 2 "Secure Caller" .* web .*door exit 0/.test(board.log), 10000, "the call's log line");
    check(page.problems.length === 0, "the page reported: " + page.problems.join("; "));
  },

  // A connection that drops shows so, and calling again works (with no
  // grace period: with one, the page calls again by itself).
  async drop(board, browser) {
    await board.start(["--web-grace", "0"]);
    const page = await openPage(browser, board.url);
    await until(async () => (await stateOf(page)).open, 10000, "the page to connect");
    await waitText(page, "What is your name?");
    const pids = board.callerPids();
    check(pids.length === 1, "one caller process: " + pids);
    process.kill(pids[0], "SIGKILL");
    await until(async () => (await stateOf(page)).kind === "lost", 10000, "the page to say the connection was lost");
    const state = await stateOf(page);
    check(/lost/.test(state.text) && state.again, "the page says so and offers to call again: " + JSON.stringify(state));
    await page.screenshot({ path: path.join(build, "web_drop.png") });
    await page.click("#again");
    await until(async () => (await stateOf(page)).open, 10000, "the page to call again");
    await waitText(page, "What is your name?");
  },

  // A page elsewhere cannot make a visitor's browser call in.
  async origin(board, browser) {
    await board.start();
    const other = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(`<!doctype html><title>start</title><script>
        const ws = new WebSocket("ws://127.0.0.1:${board.port}/call", "vistorg");
        ws.onopen = () => (document.title = "open");
        ws.onclose = (e) => (document.title = "closed " + e.code);
      </script>`);
    });
    await new Promise((r) => other.listen(0, "127.0.0.1", r));
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await until(async () => (await page.title()).startsWith("closed"), 10000, "the foreign page's WebSocket to end");
    check((await page.title()) === "closed 1006", "refused before it opened: " + (await page.title()));
    await until(() => /origin http:\/\/127\.0\.0\.1:\d+ refused/.test(board.log), 5000, "serve to log the refusal");
    other.close();
  },

  // Beyond the caps, the page is told the board is busy.
  async busy(board, browser) {
    await board.start(["--nodes", "2-2"]);
    const first = await openPage(browser, board.url);
    await until(async () => (await stateOf(first)).open, 10000, "the first page to connect");
    await waitText(first, "What is your name?");
    const second = await openPage(browser, board.url);
    await waitText(second, "All nodes are busy, please call again later.");
    await until(async () => (await stateOf(second)).kind === "ended", 10000, "the second page to be let go");
    const busy = await stateOf(second);
    check(/busy/.test(busy.text) && !/Thanks/.test(busy.text), "the page says the board is busy: " + busy.text);
    await second.screenshot({ path: path.join(build, "web_busy.png") });
    // Serve tells the caller first and logs after: the page can have ended
    // before the line is in the log.
    const turnedAway = /busy: 127\.0\.0\.1:\d+ \(web\) turned away, every node is taken/;
    await until(() => turnedAway.test(board.log), 10000, "serve to log the busy caller").catch(() => {});
    check(turnedAway.test(board.log), "the log says so:\n" + board.log);
  },

  // At each size: nothing beyond the screen's width, every key of the bar
  // on the screen (on a touch screen), and the bulletin readable: on a
  // phone, at the first zoom step, with the cursor's row in sight.
  async sizes(board, browser) {
    await board.start();
    for (const v of SIZES) {
      const name = sizeName(v);
      const page = await openPage(browser, board.url, v);
      await callIn(page, "Size " + name);
      await waitText(page, "Space to Resume");
      let layout = await layoutOf(page);
      check(layout.overflow <= 0, `${name}: the page is ${layout.overflow} px wider than the screen`);
      check(layout.shown === !!v.hasTouch, `${name}: the key bar shows on touch screens only`);
      check(layout.badKeys.length === 0, `${name}: keys not wholly shown: ${layout.badKeys}`);
      await page.screenshot({ path: path.join(build, `web_sizes_${name}.png`) });
      if (v.isMobile) {
        // Upright, the fitted grid is tiny, and the page says what helps.
        const upright = v.height > v.width;
        check(await page.evaluate(() => !document.getElementById("hint").hidden) === upright,
              `${name}: the hint to turn the phone`);
        await page.tap("#larger");
        await until(() => page.evaluate(() => document.getElementById("screen").classList.contains("zoomed")), 5000,
                    "the zoom");
        await sleep(300);
        const seen = await page.evaluate(() => {
          const s = document.getElementById("screen"), g = document.querySelector(".xterm-screen");
          const rowH = g.offsetHeight / 25, y = g.offsetTop + window.vistorg.term.buffer.active.cursorY * rowH;
          return { rowH, cursorInSight: y >= s.scrollTop && y + rowH <= s.scrollTop + s.clientHeight };
        });
        check(seen.rowH >= 12, `${name}: zoomed, the rows are ${seen.rowH} px high`);
        check(seen.cursorInSight, `${name}: zoomed, the cursor's row is in sight`);
        layout = await layoutOf(page);
        check(layout.overflow <= 0 && layout.badKeys.length === 0, `${name}: zoomed, the page still fits: ` + JSON.stringify(layout));
        await page.screenshot({ path: path.join(build, `web_sizes_${name}_zoomed.png`) });
        await page.tap("#smaller");
      }
      await page.keyboard.press("Space");
      await waitText(page, "Thanks for calling!");
      await until(async () => (await stateOf(page)).kind === "ended", 10000, "the call to end");
      check(page.problems.length === 0, `${name}: the page reported: ` + page.problems.join("; "));
      await page.close();
    }
  },

  // Every key of the bar sends its bytes at each touch screen's size.
  async bar(board, browser) {
    const { out, args, env } = keysDoor(board);
    await board.start(args, env);
    for (const v of SIZES.filter((v) => v.hasTouch)) {
      fs.rmSync(out, { force: true });
      const page = await openPage(browser, board.url, v);
      await callIn(page, "Bar");
      await until(() => fs.existsSync(out), 10000, "the door to start");
      for (const k of ["esc", "up", "down", "left", "right", "space", "enter"]) await page.tap(`#keys [data-send=${k}]`);
      await waitText(page, "Thanks for calling!", 15000);
      const got = fs.readFileSync(out).toString("latin1");
      check(got === "\x1b\x1b[A\x1b[B\x1b[D\x1b[C \r", `${sizeName(v)}: the door read ${JSON.stringify(got)}`);
      await page.close();
    }
  },

  // A phone's keyboard composes a word and then gives it; the door reads
  // each character once, and plain keys after it as ever.
  async ime(board, browser) {
    const { out, args, env } = keysDoor(board);
    await board.start(args, env);
    const page = await openPage(browser, board.url, SIZES[3]);
    await callIn(page, "Ime");
    await until(() => fs.existsSync(out), 10000, "the door to start");
    await sleep(200);
    const cdp = await page.target().createCDPSession();
    // The next key comes at once, as a phone's space after a word does:
    // the word must have gone to the board whole before it.
    for (const word of ["hello", "wörld"]) {
      for (let i = 1; i <= word.length; i++)
        await cdp.send("Input.imeSetComposition", { text: word.slice(0, i), selectionStart: i, selectionEnd: i });
      await cdp.send("Input.insertText", { text: word });
      await page.keyboard.press("Space");
    }
    await cdp.send("Input.insertText", { text: "ok" });
    await page.keyboard.type("!");
    await waitText(page, "Thanks for calling!", 15000);
    const got = fs.readFileSync(out);
    const want = Buffer.concat([Buffer.from("hello w"), Buffer.from([0x94]), Buffer.from("rld ok!")]);
    check(got.equals(want), `the door read ${JSON.stringify(got.toString("latin1"))}, not ${JSON.stringify(want.toString("latin1"))}`);
  },

  // Screen-reader mode, chosen once and remembered: the bulletin's rows
  // are text in the page's accessibility tree.
  async reader(board, browser) {
    await board.start();
    let page = await openPage(browser, board.url);
    await page.click("#reader");
    const url = page.url();
    await page.close();
    page = await openPage(browser, url);
    check(await page.evaluate(() => document.getElementById("reader").checked), "the choice is remembered");
    await callIn(page, "Reader");
    await waitText(page, "Space to Resume");
    const cdp = await page.target().createCDPSession();
    const names = async () => {
      const { nodes } = await cdp.send("Accessibility.getFullAXTree");
      return nodes.filter((n) => !n.ignored).map((n) => (n.name && n.name.value) || "").join("\n");
    };
    const tree = await until(async () => {
      const t = await names();
      return t.includes("Ñandú Çelik") && t.includes("Space to Resume") ? t : null;
    }, 10000, "the bulletin in the accessibility tree");
    check(tree.includes("Fürth ½ Köln"), "a caller's group in the accessibility tree");
    check(await page.evaluate(() => !!document.querySelector(".xterm-accessibility-tree [role=list], .xterm-accessibility-tree")),
          "xterm.js's screen-reader rows are in the page");
    await page.screenshot({ path: path.join(build, "web_reader.png") });
    await page.keyboard.press("Space");
    await waitText(page, "Thanks for calling!");
  },

  // A phone's connection drops for a moment (the browser offline): the
  // board holds the call, the page comes back by itself when the network
  // does, the same call on the same screen, the word it came back with
  // good only once; Space ends the door as ever.
  async grace(board, browser) {
    // A second origin the board takes callers from, whose pages may not
    // take up this page's call with its word.
    const port = await freePort();
    await board.start(["--web", `127.0.0.1:${port}`, "--web-origin", `http://localhost:${port}`]);
    const page = await openPage(browser, board.url, SIZES[3]);
    await callIn(page, "Roaming Caller");
    await waitText(page, "Space to Resume");
    const word = await until(async () => (await stateOf(page)).resume, 5000, "the board's word to come back with");
    const other = await browser.newPage();
    await other.goto(`http://localhost:${port}/`);
    const elsewhere = await firstNote(other, `ws://localhost:${port}/call?resume=${word}&had=0`);
    check(JSON.parse(elsewhere).resumed === false, "another origin's page is a new call: " + elsewhere);
    await other.close();
    const before = await screenOf(page);
    const offline = await networkSwitch(page);
    await offline(true);
    await until(async () => (await stateOf(page)).kind === "lost", 15000, "the page to see the connection drop");
    await until(() => /: the page's connection dropped; the call is held 60 s/.test(board.log), 15000, "serve to hold the call");
    await page.screenshot({ path: path.join(build, "web_grace_away.png") });
    await offline(false);
    await until(async () => (await stateOf(page)).open, 15000, "the page to come back");
    const state = await stateOf(page);
    check(/Back on the call/.test(state.text), "the page says it is back: " + state.text);
    check(state.resume && state.resume !== word, "a new word for next time");
    await until(() => /node 2 web [^ ]+ "?[^:]*: the page came back after \d+ s/.test(board.log) ||
                      /: the page came back after \d+ s/.test(board.log), 10000, "serve to log the return");
    const after = await screenOf(page);
    check(JSON.stringify(after) === JSON.stringify(before), "the same screen as before the drop");
    await page.screenshot({ path: path.join(build, "web_grace_back.png") });
    // The word it came back with takes up nothing again: a new call.
    const again = await firstNote(page, board.url.replace(/^http/, "ws") + "call?resume=" + word + "&had=0");
    check(JSON.parse(again).resumed === false, "the used word is a new call: " + again);
    // Dropped again, now that another caller's process carries the call:
    // held again, and back again with the newer word.
    await offline(true);
    // Counted for this call's node alone: the other origin's page may have
    // been given a node of its own before it closed, and its call is held
    // as well.
    await until(() => (board.log.match(/node 2 [^\n]*: the page's connection dropped; the call is held 60 s/g) || [])
                          .length === 2, 15000, "serve to hold the call again");
    await offline(false);
    await until(() => (board.log.match(/node 2 [^\n]*: the page came back after \d+ s/g) || []).length === 2, 15000,
                "the page to come back again");
    await until(async () => (await stateOf(page)).open, 15000, "the page to be on the call again");
    check(JSON.stringify(await screenOf(page)) === JSON.stringify(before), "the same screen after the second drop");
    await page.keyboard.press("Space");
    await waitText(page, "Thanks for calling!");
    await until(() => /node 2 "Roaming Caller" .*the caller's key at the prompt, door exit 0/.test(board.log), 10000,
                "the call's log line");
    check((board.log.match(/Roaming Caller takes node/g) || []).length === 1, "one call, not two");
    check(page.problems.length === 0, "the page reported: " + page.problems.join("; "));
  },

  // Away beyond the grace period: the carrier drops as ever, and the page,
  // back, is on a new call.
  async graceover(board, browser) {
    await board.start(["--web-grace", "1"]);
    const page = await openPage(browser, board.url, SIZES[2]);
    await callIn(page, "Lost Caller");
    await waitText(page, "Space to Resume");
    await until(async () => (await stateOf(page)).resume, 5000, "the board's word to come back with");
    const offline = await networkSwitch(page);
    await offline(true);
    await until(() => /: the page did not come back within 1 s/.test(board.log), 20000, "the grace period to end");
    await until(() => /node 2 "Lost Caller" .*carrier lost/.test(board.log), 15000, "the door to see the carrier drop");
    await offline(false);
    await waitText(page, "What is your name?", 20000);
    const state = await stateOf(page);
    check(/new one/.test(state.text), "the page says this is a new call: " + state.text);
    await page.screenshot({ path: path.join(build, "web_grace_over.png") });
  },

  // Keys typed while the page is away wait, and reach the door once, as
  // the page comes back to the call.
  async held(board, browser) {
    const { out, args, env } = keysDoor(board, 20);
    await board.start(args, env);
    const page = await openPage(browser, board.url, SIZES[2]);
    await callIn(page, "Held");
    await until(() => fs.existsSync(out), 10000, "the door to start");
    await until(async () => (await stateOf(page)).resume, 5000, "the board's word to come back with");
    const offline = await networkSwitch(page);
    await offline(true);
    await until(async () => (await stateOf(page)).kind === "lost", 15000, "the page to see the connection drop");
    await page.keyboard.type("abc");
    await offline(false);
    await until(async () => (await stateOf(page)).open, 15000, "the page to come back");
    await page.keyboard.type("d");
    await until(() => fs.readFileSync(out).length >= 4, 10000, "the keys at the door");
    await sleep(300);
    const got = fs.readFileSync(out).toString("latin1");
    check(got === "abcd", `the door read ${JSON.stringify(got)}`);
  },
};

(async () => {
  const board = new Board();
  const browser = await openBrowser();
  let failed = null;
  try {
    if (!scenarios[scenario]) throw new Error("no scenario " + scenario);
    await scenarios[scenario](board, browser);
    // Under the sanitizers a caller's process reports on serve's standard error.
    check(!/Sanitizer|runtime error:/.test(board.log), "a sanitizer spoke in serve's log");
  } catch (e) {
    failed = e;
  }
  await browser.close();
  const log = board.log;
  await board.stop();
  if (failed) {
    console.error(`web ${scenario}: FAILED: ${failed.stack || failed}\n--- serve's log:\n${log}`);
    process.exit(1);
  }
  console.log(`web ${scenario}: passed`);
})();
