/*
 * Stands in for a line by answering each poll with no carrier and no byte and dropping what is
 * sent. Its only changing state is a flag that limits the sysop's warning to once per object.
 */
#include "edges/unconnected_line.h"

#include <string>

#include "edges/terminal.h"

namespace pc::host {

namespace {

class UnconnectedLineEdge final : public pc::LineEdge {
 public:
  explicit UnconnectedLineEdge(int com) : com_(com) {}
  bool Dcd() override { return false; }
  int NextByte() override { return -1; }
  void TakeByte() override {}
  void Transmit(uint8_t, uint64_t) override {}
  void SetModemControl(bool dtr, bool) override {
    // Lowering DTR does not clear the flag, so raise, drop, raise still warns once.
    if (!dtr || warned_) return;
    warned_ = true;
    WarnSysop(UnconnectedLineWarning(com_));
  }

 private:
  int com_;
  bool warned_ = false;
};

}  // namespace

std::unique_ptr<pc::LineEdge> UnconnectedLine(int comNumber) {
  return std::make_unique<UnconnectedLineEdge>(comNumber);
}

std::string UnconnectedLineWarning(int comNumber) {
  std::string com = "COM" + std::to_string(comNumber);
  return "the caller is on " + com + ", which has no line: VISTORG_" + com +
         " is not set, so the caller hears nothing and the door sees no carrier";
}

}  // namespace pc::host
