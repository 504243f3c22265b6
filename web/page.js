// The caller's terminal: a PC BBS terminal on xterm.js. The board sends
// bytes of code page 437 with ANSI sequences; they are turned into Unicode
// here, by the same display table the door draws its own screen with, and
// keys go back as the bytes a PC terminal sends.
(function () {
  "use strict";

  // Byte -> character, 256 entries (put in when sysx is built).
  const CP437 = CP437_TABLE;
  const FROM_UNICODE = new Map();
  for (let b = 255; b >= 0; b--) FROM_UNICODE.set(CP437[b], b);
  for (let b = 0x20; b < 0x7f; b++) FROM_UNICODE.set(String.fromCharCode(b), b);

  // The PC palette, by PC colour number.
  const PC = ["#000000", "#0000aa", "#00aa00", "#00aaaa", "#aa0000", "#aa00aa", "#aa5500", "#aaaaaa",
              "#555555", "#5555ff", "#55ff55", "#55ffff", "#ff5555", "#ff55ff", "#ffff55", "#ffffff"];
  // ANSI colour number -> PC colour number.
  const ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7];

  const stateEl = document.getElementById("state");
  const barEl = document.getElementById("bar");
  const againEl = document.getElementById("again");
  const termEl = document.getElementById("term");

  // The board's name is the page's title, as serve writes it; the address
  // beside it tells the caller where it is.
  const board = (document.title && document.title !== "Call the board" ? document.title + " at " : "") +
                location.host;

  function setState(text, kind) {
    stateEl.textContent = text;
    barEl.className = kind || "";
  }

  if (typeof Terminal === "undefined") {
    setState("This board's terminal page was built without its terminal component. " +
             "The sysop can mend it: scripts/install-deps.sh, then build sysx again.", "lost");
    return;
  }

  // Blinking text is drawn in colours 16 and up of the 256-colour palette,
  // one for each background and foreground; they flip between the two
  // every half period, as a PC's text mode blinks.
  const BLINK_BASE = 16;
  function blinkColours(on) {
    const extended = [];
    for (let bg = 0; bg < 8; bg++)
      for (let fg = 0; fg < 16; fg++) extended.push(on ? PC[fg] : PC[bg]);
    return extended;
  }
  function theme(blinkOn) {
    return {
      background: PC[0], foreground: PC[7], cursor: PC[7], cursorAccent: PC[0],
      black: PC[0], red: PC[4], green: PC[2], yellow: PC[6], blue: PC[1], magenta: PC[5], cyan: PC[3], white: PC[7],
      brightBlack: PC[8], brightRed: PC[12], brightGreen: PC[10], brightYellow: PC[14], brightBlue: PC[9],
      brightMagenta: PC[13], brightCyan: PC[11], brightWhite: PC[15],
      extendedAnsi: blinkColours(blinkOn),
    };
  }

  const BASE_FONT = 16;
  const term = new Terminal({
    cols: 80, rows: 25, scrollback: 0,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", "Courier New", monospace',
    fontSize: BASE_FONT, fontWeight: "normal", fontWeightBold: "normal", lineHeight: 1, letterSpacing: 0,
    drawBoldTextInBrightColors: true, minimumContrastRatio: 1,
    customGlyphs: true, cursorStyle: "underline", cursorBlink: true,
    theme: theme(true),
  });
  // xterm.js's own renderer, which draws the screen as page text: the
  // browser shows each change as it is made. Its canvas renderer's
  // drawings reach the screen only now and then in Chromium without a
  // GPU, so a caller saw text late and blinking not at all.
  term.open(termEl);

  let blinkOn = true;
  setInterval(() => {
    if (!attr.anyBlink) return;
    blinkOn = !blinkOn;
    term.options.theme = theme(blinkOn);
  }, 450);

  // The 80x25 grid as large as the screen area allows, its shape kept: the
  // largest whole font size whose grid fits, found from the grid's size at
  // the present one (the cell grows with the font in proportion).
  let fitting = false;
  function fit() {
    const area = document.getElementById("screen");
    const grid = termEl.querySelector(".xterm-screen");
    if (!grid || fitting) return;
    const w = grid.offsetWidth, h = grid.offsetHeight;
    if (!w || !h) return;
    const size = term.options.fontSize;
    let next = Math.max(6, Math.floor(size * Math.min(area.clientWidth / w, area.clientHeight / h)));
    if (next === size) return;
    fitting = true;
    term.options.fontSize = next;
    requestAnimationFrame(() => {
      // A font a step too large for its rounding: one smaller.
      if (grid.offsetWidth > area.clientWidth || grid.offsetHeight > area.clientHeight)
        term.options.fontSize = Math.max(6, term.options.fontSize - 1);
      term.refresh(0, term.rows - 1);
      fitting = false;
    });
  }
  window.addEventListener("resize", () => requestAnimationFrame(fit));
  requestAnimationFrame(fit);

  // ---- From the board: code page 437 and ANSI to what xterm.js shows.

  // What the SGR sequences so far left set, to draw blinking text.
  const attr = { fg: 7, bg: 0, bold: false, blink: false, reverse: false, anyBlink: false };

  function applySgr(params) {
    const list = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : parseInt(p, 10)));
    for (const v of list) {
      if (v === 0) Object.assign(attr, { fg: 7, bg: 0, bold: false, blink: false, reverse: false });
      else if (v === 1) attr.bold = true;
      else if (v === 22) attr.bold = false;
      else if (v === 5 || v === 6) attr.blink = true;
      else if (v === 25) attr.blink = false;
      else if (v === 7) attr.reverse = true;
      else if (v === 27) attr.reverse = false;
      else if (v >= 30 && v <= 37) attr.fg = ANSI_TO_PC[v - 30];
      else if (v === 39) attr.fg = 7;
      else if (v >= 40 && v <= 47) attr.bg = ANSI_TO_PC[v - 40];
      else if (v === 49) attr.bg = 0;
      else if (v >= 90 && v <= 97) attr.fg = ANSI_TO_PC[v - 90] | 8;
      else if (v >= 100 && v <= 107) attr.bg = ANSI_TO_PC[v - 100] | 8;
    }
    let out = "\x1b[" + params + "m";
    if (attr.blink) {
      // Colour and background of blinking text in one palette entry.
      let fg = attr.fg | (attr.bold ? 8 : 0), bg = attr.bg & 7;
      if (attr.reverse) [fg, bg] = [bg, fg & 7];
      out += "\x1b[38;5;" + (BLINK_BASE + bg * 16 + fg) + "m";
      attr.anyBlink = true;
    }
    return out;
  }

  let esc = 0; // 0 text, 1 after ESC, 2 in a control sequence
  let params = "";
  function fromBoard(bytes) {
    let out = "";
    for (const b of bytes) {
      if (esc === 1) {
        if (b === 0x5b) { esc = 2; params = ""; continue; }
        esc = 0;
        out += "\x1b" + String.fromCharCode(b);
        continue;
      }
      if (esc === 2) {
        if ((b >= 0x30 && b <= 0x3f) || (b >= 0x20 && b <= 0x2f)) {
          if (params.length < 64) params += String.fromCharCode(b);
          continue;
        }
        esc = 0;
        const final = String.fromCharCode(b);
        if (final === "m") out += applySgr(params);
        // A PC terminal's "clear screen" also homes the cursor.
        else if (final === "J" && params === "2") out += "\x1b[2J\x1b[H";
        else out += "\x1b[" + params + final;
        continue;
      }
      if (b === 0x1b) esc = 1;
      else if (b === 0x0c) out += "\x1b[2J\x1b[H";
      else if (b === 0x07 || b === 0x08 || b === 0x09 || b === 0x0a || b === 0x0d) out += String.fromCharCode(b);
      else if (b !== 0) out += CP437[b];
    }
    return out;
  }

  let pendingWrites = 0;
  const idleWaiters = [];
  function show(text) {
    pendingWrites++;
    term.write(text, () => {
      if (--pendingWrites === 0) while (idleWaiters.length) idleWaiters.shift()();
    });
  }

  // ---- To the board: keys as a PC terminal sends them.

  function toBoard(text) {
    const bytes = [];
    for (const ch of text) {
      if (ch === "\x7f") bytes.push(0x08); // Backspace
      else if (ch.length === 1 && ch.charCodeAt(0) < 0x20) bytes.push(ch.charCodeAt(0));
      else if (FROM_UNICODE.has(ch)) bytes.push(FROM_UNICODE.get(ch));
      else bytes.push(0x3f); // "?": no such character on the board
    }
    return new Uint8Array(bytes);
  }

  const KEYS = { esc: "\x1b", enter: "\r", space: " ", up: "\x1b[A", down: "\x1b[B", right: "\x1b[C", left: "\x1b[D" };

  let socket = null;
  function send(text) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(toBoard(text));
  }
  term.onData(send);
  for (const button of document.querySelectorAll("#keys button")) {
    button.addEventListener("click", () => {
      send(KEYS[button.dataset.send]);
      term.focus();
    });
  }
  if ("ontouchstart" in window || navigator.maxTouchPoints > 0) document.body.classList.add("touch");

  // ---- The call.

  function call() {
    againEl.hidden = true;
    term.reset();
    Object.assign(attr, { fg: 7, bg: 0, bold: false, blink: false, reverse: false, anyBlink: false });
    esc = 0;
    const url = new URL("call", location.href);
    url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
    setState("Calling " + board + "…");
    let opened = false;
    socket = new WebSocket(url, "vistorg");
    socket.binaryType = "arraybuffer";
    socket.onopen = () => {
      opened = true;
      setState("Connected to " + board);
      term.focus();
    };
    socket.onmessage = (e) => {
      if (e.data instanceof ArrayBuffer) show(fromBoard(new Uint8Array(e.data)));
    };
    socket.onclose = (e) => {
      socket = null;
      if (!opened) setState("Could not reach the board at " + location.host + ".", "lost");
      else if (e.code === 1000) setState("The board hung up. Thanks for calling.", "ended");
      else setState("The connection to the board was lost.", "lost");
      againEl.hidden = false;
    };
  }
  againEl.addEventListener("click", call);

  // ---- For whoever checks the page from outside (the browser tests): the
  // screen as the board meant it, in PC terms.
  window.vistorg = {
    term,
    cp437: CP437,
    state: () => ({ text: stateEl.textContent, kind: barEl.className, again: !againEl.hidden,
                    open: !!socket && socket.readyState === WebSocket.OPEN }),
    // Bytes as if the board had sent them.
    receive: (bytes) => show(fromBoard(bytes)),
    idle: () => new Promise((resolve) => (pendingWrites === 0 ? resolve() : idleWaiters.push(resolve))),
    // 25 rows, each { text: 80 characters, attrs: 80 PC attribute bytes }.
    screen: () => {
      const buffer = term.buffer.active;
      const rows = [];
      const cell = buffer.getNullCell();
      for (let y = 0; y < term.rows; y++) {
        const line = buffer.getLine(buffer.viewportY + y);
        let text = "";
        const attrs = [];
        for (let x = 0; x < term.cols; x++) {
          line.getCell(x, cell);
          text += cell.getChars() || " ";
          let fg = 7, bg = 0, blink = 0;
          if (cell.isFgPalette()) {
            const c = cell.getFgColor();
            if (c >= BLINK_BASE) { fg = (c - BLINK_BASE) & 15; bg = (c - BLINK_BASE) >> 4; blink = 1; }
            else fg = c < 8 ? ANSI_TO_PC[c] | (cell.isBold() ? 8 : 0) : ANSI_TO_PC[c - 8] | 8;
          } else if (cell.isBold()) fg = 15;
          if (!blink && cell.isBgPalette()) {
            const c = cell.getBgColor();
            bg = c < 8 ? ANSI_TO_PC[c] : ANSI_TO_PC[c - 8] | 8;
          }
          if (cell.isInverse() && !blink) [fg, bg] = [bg, fg & 7];
          attrs.push((blink << 7) | (bg << 4) | fg);
        }
        rows.push({ text, attrs });
      }
      return rows;
    },
  };

  call();
})();
