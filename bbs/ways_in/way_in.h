// What names a way in everywhere, in one entry each: its option on serve's
// command line (and, without the "--", in the tree's settings), its word in
// the log, its word for people (the call log's group, the drop file), and how
// a caller beyond the caps is told the board is busy. Adding a way in is an
// entry here, its transport, and its factory beside the others in serve.
#pragma once

namespace sysx {

struct WayIn {
  const char* option;   // "--listen"
  const char* word;     // "telnet"
  const char* display;  // "Telnet"
  // True when telling a caller the board is busy takes the protocol's
  // opening (a WebSocket handshake, a key exchange): serve lets the caller's
  // process open and turn the caller away there. False: the main process
  // tells at once, without reading anything (Transport::TurnAwayAtOnce).
  bool busyAfterOpening;
};

inline constexpr WayIn kTelnetWay{"--listen", "telnet", "Telnet", false};
inline constexpr WayIn kSshWay{"--ssh", "ssh", "SSH", true};
inline constexpr WayIn kRloginWay{"--rlogin", "rlogin", "rlogin", false};
inline constexpr WayIn kWebWay{"--web", "web", "Web", true};
// In the order serve sets them up: the first one given leads the "serving"
// line.
inline constexpr const WayIn* kWaysIn[] = {&kTelnetWay, &kSshWay, &kRloginWay, &kWebWay};

}  // namespace sysx
