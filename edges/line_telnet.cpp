// The telnet codec: one switch on the reading state, the option table of
// RFC 1143's Q method, and an explicit bound on what a subnegotiation keeps.
// A general telnet library would bring what we must keep off (it would start
// inflating the peer's bytes after a compression marker the peer sends
// unasked), so the few states are ours.
#include "edges/line_telnet.h"

#include <algorithm>

namespace pc::host {

using namespace telnet;

namespace {
uint8_t YesVerb(TelnetCodec::Side side) { return side == TelnetCodec::Side::Ours ? kWill : kDo; }
uint8_t NoVerb(TelnetCodec::Side side) { return side == TelnetCodec::Side::Ours ? kWont : kDont; }
void Say(uint8_t verb, uint8_t option, std::vector<uint8_t>& wire) { wire.insert(wire.end(), {kIac, verb, option}); }
}  // namespace

void TelnetCodec::Accept(Side side, uint8_t option) { State(side, option).agreed = true; }

void TelnetCodec::Request(Side side, uint8_t option, std::vector<uint8_t>& wire) {
  OptionState& s = State(side, option);
  s.agreed = true;
  switch (s.q) {
    case Q::No:
      s.q = Q::WantYes;
      Say(YesVerb(side), option, wire);
      break;
    case Q::Yes: break;
    case Q::WantNo: s.opposite = true; break;     // asked for again once the peer has agreed to off
    case Q::WantYes: s.opposite = false; break;  // a queued off is taken back
  }
}

void TelnetCodec::Disable(Side side, uint8_t option, std::vector<uint8_t>& wire) {
  OptionState& s = State(side, option);
  s.agreed = false;
  switch (s.q) {
    case Q::No: break;
    case Q::Yes:
      s.q = Q::WantNo;
      Say(NoVerb(side), option, wire);
      break;
    case Q::WantNo: s.opposite = false; break;
    case Q::WantYes: s.opposite = true; break;  // off as soon as the peer has answered
  }
}

bool TelnetCodec::On(Side side, uint8_t option) const { return State(side, option).q == Q::Yes; }

bool TelnetCodec::AwaitingAnswer() const {
  for (const auto& side : options_)
    for (const OptionState& s : side)
      if (s.q == Q::WantYes || s.q == Q::WantNo) return true;
  return false;
}

void TelnetCodec::Changed(Side side, uint8_t option, bool on, std::vector<uint8_t>& wire) {
  if (listener_ != nullptr) listener_->OptionChanged(side, option, on, wire);
}

void TelnetCodec::Received(uint8_t verb, uint8_t option, std::vector<uint8_t>& wire) {
  // WILL and WONT are of the peer's side, DO and DONT of ours.
  const Side side = verb == kWill || verb == kWont ? Side::Theirs : Side::Ours;
  const bool yes = verb == kWill || verb == kDo;
  OptionState& s = State(side, option);
  if (yes) {
    switch (s.q) {
      case Q::No:
        if (s.agreed) {
          s.q = Q::Yes;
          Say(YesVerb(side), option, wire);
          Changed(side, option, true, wire);
        } else if (!s.refused) {
          // Said once: two parties that both insist can never loop, and a
          // flood of requests is not answered in kind.
          s.refused = true;
          Say(NoVerb(side), option, wire);
        }
        break;
      case Q::Yes: break;  // already on: an answer would start a loop
      case Q::WantNo:
        // The peer answered our "off" with "on": off stands unless we had
        // asked for on again meanwhile.
        if (s.opposite) {
          s.opposite = false;
          s.q = Q::Yes;
          Changed(side, option, true, wire);
        } else {
          s.q = Q::No;
        }
        break;
      case Q::WantYes:
        if (s.opposite) {
          s.opposite = false;
          s.q = Q::WantNo;
          Say(NoVerb(side), option, wire);
        } else {
          s.q = Q::Yes;
          Changed(side, option, true, wire);
        }
        break;
    }
    return;
  }
  switch (s.q) {
    case Q::No: break;
    case Q::Yes:
      s.q = Q::No;
      Say(NoVerb(side), option, wire);
      Changed(side, option, false, wire);
      break;
    case Q::WantNo:
      if (s.opposite) {
        s.opposite = false;
        s.q = Q::WantYes;
        Say(YesVerb(side), option, wire);
      } else {
        s.q = Q::No;
      }
      break;
    case Q::WantYes:
      // Our request refused.
      s.opposite = false;
      s.q = Q::No;
      Changed(side, option, false, wire);
      break;
  }
}

void TelnetCodec::EndSubnegotiation(std::vector<uint8_t>& wire) {
  if (subKnown_ && listener_ != nullptr && (On(Side::Ours, subOption_) || On(Side::Theirs, subOption_)))
    listener_->Subnegotiation(subOption_, sub_, subCut_, wire);
  sub_.clear();
  subKnown_ = false;
  subCut_ = false;
}

void TelnetCodec::Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys, std::vector<uint8_t>& wire) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = data[i];
    switch (read_) {
      case Read::Data:
        if (b == kIac)
          read_ = Read::Iac;
        else
          Key(b, keys);
        break;
      case Read::SubIac:
        if (b == kSe) {
          read_ = Read::Data;
          EndSubnegotiation(wire);
          break;
        }
        if (b == kIac) {  // an escaped 255 inside the subnegotiation
          read_ = Read::Sub;
          if (sub_.size() < kSubnegotiationLimit)
            sub_.push_back(kIac);
          else
            subCut_ = true;
          break;
        }
        // Anything else ends the subnegotiation unfinished (it is dropped)
        // and is a command of its own.
        sub_.clear();
        subKnown_ = false;
        subCut_ = false;
        [[fallthrough]];
      case Read::Iac:
        read_ = Read::Data;
        if (b == kIac) {
          Key(kIac, keys);  // an escaped 255 is the peer's data
        } else if (b == kSb) {
          read_ = Read::SubOption;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          read_ = Read::Option;
        }
        // Other commands (NOP, AYT, BRK, an SE outside a subnegotiation)
        // mean nothing to a serial line.
        break;
      case Read::Option:
        read_ = Read::Data;
        Received(verb_, b, wire);
        break;
      case Read::SubOption:
        if (b == kIac) {
          read_ = Read::SubIac;  // no option: nothing to pass on
          break;
        }
        subOption_ = b;
        subKnown_ = true;
        read_ = Read::Sub;
        break;
      case Read::Sub:
        if (b == kIac)
          read_ = Read::SubIac;
        else if (sub_.size() < kSubnegotiationLimit)
          sub_.push_back(b);
        else
          subCut_ = true;  // the rest is dropped up to IAC SE
        break;
    }
  }
}

void TelnetCodec::Encode(uint8_t byte, std::vector<uint8_t>& wire) {
  if (byte == kIac) wire.push_back(kIac);
  wire.push_back(byte);
}

void TelnetCodec::Encode(const uint8_t* data, size_t size, std::vector<uint8_t>& wire) {
  for (size_t i = 0; i < size; ++i) Encode(data[i], wire);
}

void TelnetCodec::Subnegotiate(uint8_t option, const std::vector<uint8_t>& data, std::vector<uint8_t>& wire) {
  wire.insert(wire.end(), {kIac, kSb, option});
  Encode(data.data(), data.size(), wire);
  wire.insert(wire.end(), {kIac, kSe});
}

void TelnetCodec::Key(uint8_t c, std::deque<uint8_t>& keys) {
  if (afterCr_ && c == 0) {
    afterCr_ = false;
    return;
  }
  afterCr_ = c == '\r';
  keys.push_back(c);
}

}  // namespace pc::host

namespace pc::host {

using namespace telnet;

namespace {

std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

TerminalQuery::Characters CharactersNamed(const std::string& name) {
  std::string n = LowerAscii(name);
  if (n == "utf-8" || n == "utf8") return TerminalQuery::Characters::Utf8;
  if (n == "ibm437" || n == "cp437" || n == "ibm-437" || n == "437" || n == "cspc8codepage437")
    return TerminalQuery::Characters::Cp437;
  return TerminalQuery::Characters::NotTold;
}

// The "MTTS n" of a MUD client: n, or -1 for any other name.
int MttsOf(const std::string& name) {
  if (name.size() < 6 || name.size() > 15 || LowerAscii(name.substr(0, 5)) != "mtts ") return -1;
  int value = 0;
  for (size_t i = 5; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    value = value * 10 + (name[i] - '0');
  }
  return value;
}

// What we ask for in our CHARSET request, most wanted first: the door
// writes either exactly.
const char kOurCharsets[] = " UTF-8 IBM437";

}  // namespace

TerminalQuery::Characters PickCharset(const std::vector<uint8_t>& list, std::string& named) {
  static const std::string kTtable = "[TTABLE]";
  size_t at = 0;
  if (list.size() >= kTtable.size() && std::equal(kTtable.begin(), kTtable.end(), list.begin())) at = kTtable.size() + 1;
  named.clear();
  if (at >= list.size()) return TerminalQuery::Characters::NotTold;
  const uint8_t separator = list[at++];
  TerminalQuery::Characters found = TerminalQuery::Characters::NotTold;
  while (at <= list.size()) {
    size_t end = at;
    while (end < list.size() && list[end] != separator) ++end;
    std::string name(list.begin() + long(at), list.begin() + long(end));
    TerminalQuery::Characters c = CharactersNamed(name);
    if (c == TerminalQuery::Characters::Utf8) {
      named = name;
      return c;
    }
    if (c != TerminalQuery::Characters::NotTold && found == TerminalQuery::Characters::NotTold) {
      found = c;
      named = name;
    }
    at = end + 1;
  }
  return found;
}

TerminalQuery::TerminalQuery(TelnetCodec& codec) : codec_(codec) { codec_.SetListener(this); }

void TerminalQuery::Open(bool askCharset, std::vector<uint8_t>& wire) {
  using Side = TelnetCodec::Side;
  codec_.Request(Side::Ours, kEcho, wire);
  codec_.Request(Side::Ours, kSuppressGoAhead, wire);
  codec_.Request(Side::Theirs, kSuppressGoAhead, wire);
  codec_.Request(Side::Ours, kBinary, wire);
  codec_.Request(Side::Theirs, kBinary, wire);
  codec_.Request(Side::Theirs, kTerminalType, wire);
  codec_.Request(Side::Theirs, kNewEnviron, wire);
  codec_.Request(Side::Theirs, kWindowSize, wire);
  if (askCharset) {
    codec_.Request(Side::Ours, kCharset, wire);
    codec_.Accept(Side::Theirs, kCharset);
  }
}

void TerminalQuery::OptionChanged(TelnetCodec::Side side, uint8_t option, bool on, std::vector<uint8_t>& wire) {
  if (side == TelnetCodec::Side::Ours) {
    // A client that keeps its own echo: echoing too would double every key.
    if (option == kEcho) clientEchoes_ = !on;
    if (option == kCharset) {
      if (on && charset_ == Characters::NotTold && !charsetRequested_) {
        charsetRequested_ = true;
        // Reserved first: GCC 12 with FORTIFY_SOURCE sees the insert into a
        // one-byte vector as writing out of its bounds.
        std::vector<uint8_t> request;
        request.reserve(sizeof kOurCharsets);
        request.push_back(kCharsetRequest);
        request.insert(request.end(), kOurCharsets, kOurCharsets + sizeof kOurCharsets - 1);
        TelnetCodec::Subnegotiate(kCharset, request, wire);
      } else if (!on) {
        charsetRequested_ = false;
      }
    }
    return;
  }
  switch (option) {
    case kTerminalType:
      if (on && !typesDone_)
        TelnetCodec::Subnegotiate(kTerminalType, {kSubSend}, wire);
      else if (!on)
        typesDone_ = true;
      break;
    case kNewEnviron:
      if (on && !environmentAsked_) {
        environmentAsked_ = true;
        // Every variable the client is willing to tell, of both kinds. A
        // SEND naming nothing means the same, but a MUD client (tintin++)
        // answers only a list, and keeps serve waiting out the login.
        TelnetCodec::Subnegotiate(kNewEnviron, {kSubSend, kEnvVar, kEnvUserVar}, wire);
      } else if (!on) {
        environmentDone_ = true;
      }
      break;
    default: break;
  }
}

void TerminalQuery::Subnegotiation(uint8_t option, const std::vector<uint8_t>& data, bool cut,
                                   std::vector<uint8_t>& wire) {
  if (data.empty()) return;
  switch (option) {
    case kTerminalType:
      if (data[0] == kSubIs) TakeTerminalType(data, cut, wire);
      break;
    case kNewEnviron:
      if (data[0] == kSubIs || data[0] == kSubInfo) TakeEnvironment(data.data() + 1, data.size() - 1, cut);
      break;
    case kWindowSize:
      // Width and height, two bytes each; 0 for one the client does not know.
      if (data.size() == 4 && codec_.On(TelnetCodec::Side::Theirs, kWindowSize)) {
        columns_ = data[0] << 8 | data[1];
        rows_ = data[2] << 8 | data[3];
      }
      break;
    case kCharset: TakeCharset(data, wire); break;
    default: break;
  }
}

void TerminalQuery::TakeTerminalType(const std::vector<uint8_t>& data, bool cut, std::vector<uint8_t>& wire) {
  if (typesDone_) return;
  std::string name(data.begin() + 1, std::find(data.begin() + 1, data.end(), uint8_t(0)));
  // A name longer than the limit is no terminal's: as good as none, and
  // the end of the list.
  if (cut || name.empty()) {
    typesDone_ = true;
    return;
  }
  // The list has come round (the last name again, or the first): done.
  for (const std::string& t : types_)
    if (LowerAscii(t) == LowerAscii(name)) {
      typesDone_ = true;
      return;
    }
  types_.push_back(name);
  if (int m = MttsOf(name); m >= 0) mtts_ = m;
  if (types_.size() >= kTerminalTypeLimit) {
    typesDone_ = true;
    return;
  }
  TelnetCodec::Subnegotiate(kTerminalType, {kSubSend}, wire);
}

void TerminalQuery::TakeEnvironment(const uint8_t* data, size_t size, bool cut) {
  // VAR or USERVAR, the name, then VALUE and the value (no VALUE: none);
  // ESC takes the byte after it as it is.
  Environment told;
  std::string* into = nullptr;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (b == kEnvVar || b == kEnvUserVar) {
      told.emplace_back();
      into = &told.back().first;
    } else if (b == kEnvValue) {
      into = told.empty() ? nullptr : &told.back().second;
    } else if (into != nullptr) {
      if (b == kEnvEsc && i + 1 < size) b = data[++i];
      *into += char(b);
    }
  }
  if (cut && !told.empty()) told.pop_back();
  for (auto& entry : told) {
    if (environment_.size() >= kEnvironmentLimit) break;
    environment_.push_back(std::move(entry));
  }
  environmentDone_ = true;
}

void TerminalQuery::TakeCharset(const std::vector<uint8_t>& data, std::vector<uint8_t>& wire) {
  const std::vector<uint8_t> rest(data.begin() + 1, data.end());
  if ((data[0] == kCharsetRequest || data[0] == kCharsetTtableIs) && ++charsetAnswers_ > kCharsetAnswerLimit) return;
  switch (data[0]) {
    case kCharsetRequest: {
      // The client's own request. While ours waits for its answer, ours
      // stands (the server's does) and the client's is rejected.
      if (charsetRequested_) {
        TelnetCodec::Subnegotiate(kCharset, {kCharsetRejected}, wire);
        break;
      }
      std::string named;
      Characters c = PickCharset(rest, named);
      if (c == Characters::NotTold) {
        TelnetCodec::Subnegotiate(kCharset, {kCharsetRejected}, wire);
      } else {
        std::vector<uint8_t> accepted;
        accepted.reserve(1 + named.size());
        accepted.push_back(kCharsetAccepted);
        accepted.insert(accepted.end(), named.begin(), named.end());
        TelnetCodec::Subnegotiate(kCharset, accepted, wire);
        charset_ = c;
      }
      break;
    }
    case kCharsetAccepted:
      if (!charsetRequested_) break;
      charsetRequested_ = false;
      charset_ = CharactersNamed(std::string(rest.begin(), rest.end()));
      break;
    case kCharsetRejected: charsetRequested_ = false; break;
    case kCharsetTtableIs:
      // We offered no translation table.
      TelnetCodec::Subnegotiate(kCharset, {kCharsetTtableRejected}, wire);
      break;
    default: break;
  }
}

}  // namespace pc::host
