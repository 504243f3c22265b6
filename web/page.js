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
  // ANSI colour number -> PC colour number, and back.
  const ANSI_TO_PC = [0, 4, 2, 6, 1, 5, 3, 7];
  const PC_TO_ANSI = [0, 4, 2, 6, 1, 5, 3, 7];

  const $ = (id) => document.getElementById(id);
  const stateEl = $("state"), barEl = $("bar"), againEl = $("again"), termEl = $("term"), screenEl = $("screen");
  const hintEl = $("hint"), readerEl = $("reader"), smallerEl = $("smaller"), largerEl = $("larger");
  const fontEl = $("font");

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

  // What this browser remembers of the caller's choices.
  const remembered = {
    get(name) {
      try { return localStorage.getItem("vistorg." + name); } catch (_) { return null; }
    },
    set(name, value) {
      try { localStorage.setItem("vistorg." + name, value); } catch (_) {}
    },
  };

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

  // The screen's font: the PC's own (the board's, built from a VGA font),
  // or the system's monospace one, which draws box characters smoothly at
  // any size.
  const SYSTEM_FONT = '"DejaVu Sans Mono", "Liberation Mono", "Courier New", monospace';
  const FONTS = { pc: '"Vistorg VGA", ' + SYSTEM_FONT, system: SYSTEM_FONT };
  const term = new Terminal({
    cols: 80, rows: 25, scrollback: 0,
    fontFamily: SYSTEM_FONT,
    fontSize: 16, fontWeight: "normal", fontWeightBold: "normal", lineHeight: 1, letterSpacing: 0,
    drawBoldTextInBrightColors: true, minimumContrastRatio: 1,
    customGlyphs: true, cursorStyle: "underline", cursorBlink: true,
    screenReaderMode: remembered.get("screenReader") === "1",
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

  // ---- The grid on the screen: as large as the screen area allows, its
  // shape kept; or, zoomed, larger than that, panned so that the cursor's
  // row is always in sight.

  // Font sizes beyond the fitting one, smallest first; zoom 0 is the fit.
  const ZOOMS = [12, 14, 16, 20, 24, 28];
  let zoom = Math.max(0, Math.min(ZOOMS.length, parseInt(remembered.get("zoom") || "0", 10) || 0));
  let fitSize = 16;
  const gridEl = () => termEl.querySelector(".xterm-screen");
  const touch = "ontouchstart" in window || navigator.maxTouchPoints > 0;
  if (touch) document.body.classList.add("touch");

  // The largest whole font size whose grid fits the area, found from the
  // grid's size at the present one (the cell grows with the font in
  // proportion).
  function fittingSize() {
    const grid = gridEl();
    const w = grid.offsetWidth, h = grid.offsetHeight, size = term.options.fontSize;
    return Math.max(6, Math.floor(size * Math.min(screenEl.clientWidth / w, screenEl.clientHeight / h)));
  }
  function zoomedSize() {
    // A zoom step never makes the text smaller than the fit.
    let size = fitSize;
    for (let z = 0; z < zoom; z++) size = Math.max(size + 2, ZOOMS[z]);
    return size;
  }
  let fitting = false;
  function fit() {
    const grid = gridEl();
    if (!grid || fitting || !grid.offsetWidth || !grid.offsetHeight) return;
    showHint();
    screenEl.classList.toggle("zoomed", zoom > 0);
    fitSize = fittingSize();
    const next = zoom > 0 ? zoomedSize() : fitSize;
    fitting = true;
    if (next !== term.options.fontSize) term.options.fontSize = next;
    requestAnimationFrame(() => {
      // A font a step too large for its rounding: one smaller.
      if (zoom === 0 && (grid.offsetWidth > screenEl.clientWidth || grid.offsetHeight > screenEl.clientHeight))
        term.options.fontSize = fitSize = Math.max(6, term.options.fontSize - 1);
      term.refresh(0, term.rows - 1);
      fitting = false;
      followCursor(true);
    });
  }
  function setZoom(z) {
    zoom = Math.max(0, Math.min(ZOOMS.length, z));
    remembered.set("zoom", String(zoom));
    requestAnimationFrame(fit);
    smallerEl.disabled = zoom === 0;
    largerEl.disabled = zoom === ZOOMS.length;
  }
  for (const [el, step] of [[smallerEl, -1], [largerEl, 1]]) {
    el.addEventListener("mousedown", (e) => e.preventDefault());
    el.addEventListener("click", () => {
      setZoom(zoom + step);
      term.focus();
    });
  }
  smallerEl.disabled = zoom === 0;
  window.addEventListener("resize", () => requestAnimationFrame(fit));
  requestAnimationFrame(fit);

  // Zoomed, the area scrolls: the cursor's row (and column) is brought
  // into sight whenever the cursor leaves it, so that what the door asks
  // is never off screen.
  function followCursor(always) {
    if (zoom === 0) return;
    const grid = gridEl();
    const cellW = grid.offsetWidth / term.cols, cellH = grid.offsetHeight / term.rows;
    const buffer = term.buffer.active;
    const top = grid.offsetTop + buffer.cursorY * cellH, left = grid.offsetLeft + buffer.cursorX * cellW;
    const view = screenEl;
    if (always || top < view.scrollTop || top + cellH > view.scrollTop + view.clientHeight)
      view.scrollTop = Math.max(0, top - (view.clientHeight - cellH) / 2);
    if (left < view.scrollLeft || left + cellW > view.scrollLeft + view.clientWidth)
      view.scrollLeft = Math.max(0, left - view.clientWidth / 2);
  }
  term.onCursorMove(() => followCursor(false));

  // On a phone held upright the whole grid is tiny: say how to get it larger.
  function showHint() {
    const upright = window.innerHeight > window.innerWidth;
    hintEl.hidden = !(touch && upright && zoom === 0 && window.innerWidth < 640);
  }

  // The grid is measured in the font it is drawn in: the PC font once it
  // has loaded.
  function useFont(name) {
    fontEl.value = FONTS[name] ? name : "pc";
    remembered.set("font", fontEl.value);
    const family = FONTS[fontEl.value];
    const apply = () => {
      term.options.fontFamily = family;
      requestAnimationFrame(fit);
    };
    if (fontEl.value === "pc" && document.fonts) return document.fonts.load('16px "Vistorg VGA"').then(apply, apply);
    apply();
    return Promise.resolve();
  }
  fontEl.addEventListener("change", () => {
    useFont(fontEl.value);
    term.focus();
  });
  const fontLoaded = useFont(remembered.get("font") || "pc");

  // ---- Screen-reader mode: xterm.js keeps the screen's rows as text in
  // the page, where a screen reader reads them and hears new lines.

  readerEl.checked = term.options.screenReaderMode;
  readerEl.addEventListener("change", () => {
    term.options.screenReaderMode = readerEl.checked;
    remembered.set("screenReader", readerEl.checked ? "1" : "0");
  });

  // ---- From the board: code page 437 and ANSI to what xterm.js shows.

  // What the SGR sequences so far left set.
  const attr = { fg: 7, bg: 0, bold: false, blink: false, reverse: false, anyBlink: false };
  const PLAIN = { fg: 7, bg: 0, bold: false, blink: false, reverse: false };

  // What each SGR parameter does to the attributes; any other is ignored,
  // as a PC terminal ignores what its screen cannot show.
  const SGR = new Map([
    [0, () => Object.assign(attr, PLAIN)],
    [1, () => (attr.bold = true)],
    [22, () => (attr.bold = false)],
    [5, () => (attr.blink = true)],
    [6, () => (attr.blink = true)],
    [25, () => (attr.blink = false)],
    [7, () => (attr.reverse = true)],
    [27, () => (attr.reverse = false)],
    [39, () => (attr.fg = 7)],
    [49, () => (attr.bg = 0)],
  ]);
  for (let c = 0; c < 8; c++) {
    SGR.set(30 + c, () => (attr.fg = ANSI_TO_PC[c]));
    SGR.set(40 + c, () => (attr.bg = ANSI_TO_PC[c]));
    SGR.set(90 + c, () => (attr.fg = ANSI_TO_PC[c] | 8));
    SGR.set(100 + c, () => (attr.bg = ANSI_TO_PC[c] | 8));
  }

  const fgCode = (pc) => (pc < 8 ? 30 : 90) + PC_TO_ANSI[pc & 7];
  const bgCode = (pc) => (pc < 8 ? 40 : 100) + PC_TO_ANSI[pc & 7];

  // The attributes as one SGR sequence for xterm.js, said whole each time,
  // so that ending one attribute (blink) gives back the others as they are.
  function sgrOut() {
    let out = "\x1b[0";
    if (attr.blink) {
      // Colour and background of blinking text in one palette entry, the
      // cell's background the colour it blinks to.
      let fg = attr.fg | (attr.bold ? 8 : 0), bg = attr.bg & 7;
      if (attr.reverse) [fg, bg] = [bg, fg & 7];
      attr.anyBlink = true;
      return out + ";38;5;" + (BLINK_BASE + bg * 16 + fg) + (bg ? ";" + bgCode(bg) : "") + "m";
    }
    if (attr.bold) out += ";1";
    if (attr.reverse) out += ";7";
    if (attr.fg !== 7) out += ";" + fgCode(attr.fg);
    if (attr.bg !== 0) out += ";" + bgCode(attr.bg);
    return out + "m";
  }

  function applySgr(params) {
    const list = params === "" ? [0] : params.split(";").map((p) => (p === "" ? 0 : parseInt(p, 10)));
    for (const v of list) {
      const f = SGR.get(v);
      if (f) f();
    }
    return sgrOut();
  }

  // The control sequence: what the board's sequences become.
  function controlSequence(params, final) {
    if (final === "m" && /^[0-9;]*$/.test(params)) return applySgr(params);
    // A PC terminal's "clear screen" also homes the cursor.
    if (final === "J" && params === "2") return "\x1b[2J\x1b[H";
    return "\x1b[" + params + final;
  }

  // The board's byte stream, one state for where in a sequence it is, kept
  // between messages so a sequence split across two of them just works.
  // C0 controls in the middle of a sequence act and the sequence goes on,
  // as at a VT100; ESC starts a new one, CAN and SUB abandon it.
  const GROUND = 0, ESCAPE = 1, CSI = 2;
  const MAX_PARAMS = 64;  // beyond, the sequence is read to its end and dropped
  const parser = { state: GROUND, params: "", tooLong: false };

  // A control that acts; null for the other C0 bytes, which a PC shows
  // as characters (a smiley, a heart) outside a sequence and which are
  // ignored inside one.
  function control(b) {
    if (b === 0x0c) return "\x1b[2J\x1b[H";
    if (b === 0x07 || b === 0x08 || b === 0x09 || b === 0x0a || b === 0x0d) return String.fromCharCode(b);
    return null;
  }

  function fromBoard(bytes) {
    let out = "";
    for (const b of bytes) {
      if (b === 0x1b) {
        parser.state = ESCAPE;
        continue;
      }
      if (parser.state !== GROUND && (b === 0x18 || b === 0x1a)) {
        parser.state = GROUND;
        continue;
      }
      switch (parser.state) {
        case GROUND:
          if (b === 0) break;
          out += (b < 0x20 && control(b)) || CP437[b];
          break;
        case ESCAPE:
          if (b < 0x20) {
            out += control(b) || "";
          } else if (b === 0x5b) {
            parser.state = CSI;
            parser.params = "";
            parser.tooLong = false;
          } else {
            parser.state = GROUND;
            out += "\x1b" + String.fromCharCode(b);
          }
          break;
        case CSI:
          if (b < 0x20) {
            out += control(b) || "";
          } else if (b <= 0x3f) {
            // Parameters and intermediates.
            if (parser.params.length < MAX_PARAMS) parser.params += String.fromCharCode(b);
            else parser.tooLong = true;
          } else if (b !== 0x7f) {
            parser.state = GROUND;
            if (b <= 0x7e && !parser.tooLong) out += controlSequence(parser.params, String.fromCharCode(b));
          }
          break;
      }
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

  // Keys typed while the board is not reached yet (calling, or coming
  // back) wait here and go when it is; beyond the bound they are dropped,
  // and the caller is told.
  const HELD_KEYS = 256;
  let heldKeys = "";
  let socket = null, live = false;
  function send(text) {
    if (live && socket && socket.readyState === WebSocket.OPEN) {
      socket.send(toBoard(text));
      return;
    }
    if (heldKeys.length + text.length > HELD_KEYS) {
      setState("Not connected: keys typed now are not sent.", barEl.className);
      return;
    }
    heldKeys += text;
  }
  function sendHeld() {
    const keys = heldKeys;
    heldKeys = "";
    if (keys) send(keys);
  }
  term.onData(send);

  // A phone's keyboard composes a word and then gives it whole: the word
  // goes to the board from the composition's end, once. xterm.js would
  // read it back from its text area a moment later, and a key that comes
  // first (the space after the word) makes it lose or double characters.
  // Listening on the terminal's element as events go down to the text
  // area, the page takes the composition's events before xterm.js sees
  // them; what is typed outside a composition stays xterm.js's.
  let composing = false;
  const hold = (e) => e.stopImmediatePropagation();
  termEl.addEventListener("compositionstart", (e) => {
    composing = true;
    hold(e);
  }, true);
  termEl.addEventListener("compositionupdate", hold, true);
  termEl.addEventListener("compositionend", (e) => {
    composing = false;
    hold(e);
    if (e.data) send(e.data);
  }, true);
  for (const type of ["keydown", "keypress", "keyup", "beforeinput", "input"])
    termEl.addEventListener(type, (e) => {
      if (composing || e.isComposing || e.inputType === "insertCompositionText") hold(e);
    }, true);
  for (const button of document.querySelectorAll("#keys button")) {
    // Pressed without taking the focus from the terminal, so that a
    // phone's keyboard stays up.
    button.addEventListener("mousedown", (e) => e.preventDefault());
    button.addEventListener("click", () => {
      send(KEYS[button.dataset.send]);
      term.focus();
    });
  }

  // ---- The call, and coming back to it: a page whose connection drops
  // (a phone that changed network or put the page away) calls again with
  // the board's one-time word for the call, while the board holds it.

  let resume = null;       // { token, graceMs, until }: the word for the call
  let received = 0;        // the call's bytes so far, which the board sends on from
  let retryTimer = null, retryDelay = 0;
  const RETRY_FIRST = 500, RETRY_MOST = 10000;

  function reset() {
    received = 0;
    term.reset();
    Object.assign(attr, PLAIN, { anyBlink: false });
    parser.state = GROUND;
  }

  function connect(resuming) {
    clearTimeout(retryTimer);
    retryTimer = null;
    const url = new URL("call", location.href);
    url.protocol = location.protocol === "https:" ? "wss:" : "ws:";
    if (resuming) {
      url.searchParams.set("resume", resume.token);
      url.searchParams.set("had", String(received));
    }
    let opened = false;
    live = false;
    const ws = new WebSocket(url, "vistorg");
    socket = ws;
    ws.binaryType = "arraybuffer";
    ws.onopen = () => {
      opened = true;
      if (!resuming) {
        live = true;
        setState("Connected to " + board);
        sendHeld();
      }
      term.focus();
    };
    ws.onmessage = (e) => {
      if (e.data instanceof ArrayBuffer) {
        received += e.data.byteLength;
        show(fromBoard(new Uint8Array(e.data)));
        return;
      }
      // The board's word on the call, in a text message before its bytes.
      let note;
      try { note = JSON.parse(e.data); } catch (_) { return; }
      if (resuming && !live) {
        live = true;
        retryDelay = 0;
        if (note.resumed) {
          setState("Back on the call to " + board);
        } else {
          reset();
          heldKeys = "";
          setState("The board had ended the call: this is a new one.");
        }
        sendHeld();
      }
      if (note.resume) resume = { token: note.resume, graceMs: (note.grace || 0) * 1000, until: 0 };
    };
    ws.onclose = (e) => lost(ws, e.code, e.reason, opened);
  }

  function lost(ws, code, reason, opened) {
    if (socket !== ws) return;
    socket = null;
    live = false;
    if (code === 1000) {
      resume = null;
      if (reason === "busy") setState("All nodes are busy. Please call again later.", "ended");
      else setState("The board hung up. Thanks for calling.", "ended");
      againEl.hidden = false;
    } else if (resume) {
      if (!resume.until) resume.until = Date.now() + resume.graceMs;
      comeBackLater();
    } else {
      setState(opened ? "The connection to the board was lost." : "Could not reach the board at " + location.host + ".",
               "lost");
      againEl.hidden = false;
    }
  }

  // The browser says the network is gone: the connection is as good as
  // lost, and waiting for it to time out would only keep the caller
  // waiting once the network is back.
  window.addEventListener("offline", () => {
    const ws = socket;
    if (!ws || !resume) return;
    ws.close();
    lost(ws, 1006, "", true);
  });

  function comeBackLater() {
    const left = Math.max(0, Math.round((resume.until - Date.now()) / 1000));
    setState(left > 0 ? "Connection lost: calling again (the board holds the call " + left + " s)…"
                      : "Connection lost: calling again…", "lost");
    retryDelay = retryDelay ? Math.min(RETRY_MOST, retryDelay * 2) : RETRY_FIRST;
    if (!document.hidden) retryTimer = setTimeout(comeBack, retryDelay);
  }
  function comeBack() {
    if (!resume || socket) return;
    connect(true);
  }
  // Shown again, or back on a network: at once, not at the next step of
  // the backoff.
  const now = () => {
    if (resume && !socket && !document.hidden) {
      retryDelay = 0;
      comeBack();
    }
  };
  document.addEventListener("visibilitychange", now);
  window.addEventListener("online", now);
  window.addEventListener("pageshow", now);

  function call() {
    againEl.hidden = true;
    reset();
    resume = null;
    retryDelay = 0;
    setState("Calling " + board + "…");
    connect(false);
  }
  againEl.addEventListener("click", call);

  // ---- For the browser tests, which set window.vistorgTest before the
  // page loads: the screen as the board meant it, in PC terms. A caller's
  // page has no such hook; everything it would give is on the screen anyway.
  if (window.vistorgTest === true) window.vistorg = {
    term,
    cp437: CP437,
    state: () => ({ text: stateEl.textContent, kind: barEl.className, again: !againEl.hidden,
                    open: !!socket && socket.readyState === WebSocket.OPEN && live,
                    resume: resume && resume.token }),
    // Bytes as if the board had sent them.
    receive: (bytes) => show(fromBoard(bytes)),
    idle: () => new Promise((resolve) => (pendingWrites === 0 ? resolve() : idleWaiters.push(resolve))),
    fontSize: () => term.options.fontSize,
    fontFamily: () => term.options.fontFamily,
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

  // The call once the font is in (its file's connection done first, as the
  // page's other files are), or without it after a while.
  Promise.race([fontLoaded, new Promise((resolve) => setTimeout(resolve, 2000))]).then(call);
})();
