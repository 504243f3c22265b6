// The telnet codec: one switch on the reading state, the option table of
// RFC 1143's Q method, and an explicit bound on what a subnegotiation keeps.
// A general telnet library would bring what we must keep off (it would start
// inflating the peer's bytes after a compression marker the peer sends
// unasked), so the few states are ours.
#include "edges/line_telnet.h"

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
