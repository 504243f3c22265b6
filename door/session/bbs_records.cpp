/*
 * Translates three fixed-layout records, the drop file, the configuration and a last call, between
 * the bytes in their raw arrays and named fields. Small helpers read and write length-prefixed
 * text and numbers stored low byte first; the decoders call them with fixed offsets, after the
 * caller has filled raw. Only the drop file has an encoder, which puts part of its fields back
 * into raw. The tables give the same offsets as data and the decoders do not consult them, so a
 * moved field has to change in both places.
 */
#include "door/session/bbs_records.h"

#include <cstring>

namespace door {

// The byte at offset holds the length and the characters follow it. An offset at or past the
// record's end gives an empty text.
std::string ReadCounted(const uint8_t* rec, size_t recSize, size_t offset) {
  if (offset >= recSize) return "";
  size_t len = rec[offset];
  size_t room = recSize - offset - 1;
  // The limit is the end of the record, not of the field: in the 170-byte call record a length
  // byte of 200 at offset 97 is cut to 170 - 97 - 1 = 72 characters, more than the field's own 44.
  if (len > room) len = room;
  return std::string(reinterpret_cast<const char*>(rec + offset + 1), len);
}

// The length has to fit one byte, so text beyond 255 characters is cut. No record size is passed
// in: the caller must have room for the length byte and the text. Bytes after the text keep their
// old values.
void WriteCounted(uint8_t* rec, size_t offset, const std::string& text) {
  size_t len = text.size() > 255 ? 255 : text.size();
  rec[offset] = uint8_t(len);
  std::memcpy(rec + offset + 1, text.data(), len);
}

// The cast to 16 bits before the signed one brings back negative values: FF FF reads as -1, not
// 65535.
int16_t ReadI16(const uint8_t* rec, size_t o) { return int16_t(uint16_t(rec[o] | (rec[o + 1] << 8))); }

int32_t ReadI32(const uint8_t* rec, size_t o) {
  // Widening to unsigned before the shift keeps a top byte of 80 hex or more from being shifted
  // into the sign of an int.
  return int32_t(uint32_t(rec[o]) | (uint32_t(rec[o + 1]) << 8) | (uint32_t(rec[o + 2]) << 16) |
                 (uint32_t(rec[o + 3]) << 24));
}

double ReadF64(const uint8_t* rec, size_t o) {
  uint64_t bits = 0;
  // Runs from the last byte down, so that the byte at o ends up lowest.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | rec[o + size_t(i)];
  double d;
  // Copies the bit pattern; a cast would convert the integer's value instead.
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void WriteI16(uint8_t* rec, size_t o, int16_t value) {
  uint16_t v = uint16_t(value);
  rec[o] = uint8_t(v);
  rec[o + 1] = uint8_t(v >> 8);
}

// Shifting an unsigned copy gives the two's complement bytes of a negative value: -2 is stored as
// FE FF FF FF.
void WriteI32(uint8_t* rec, size_t o, int32_t value) {
  uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) rec[o + size_t(i)] = uint8_t(v >> (8 * i));
}

void WriteF64(uint8_t* rec, size_t o, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) rec[o + size_t(i)] = uint8_t(bits >> (8 * i));
}

namespace {

// Name, offset, kind and size in bytes. A counted field's size includes its length byte:
// callerName holds up to 30 characters in 31 bytes, and callerInfo starts at 31. Bytes between the
// listed fields, such as 215 to 226, have no name here.
constexpr RecordField kDropFields[] = {
    {"callerName", 0, FieldKind::Counted, 31},
    {"callerInfo", 31, FieldKind::Counted, 171},
    {"confAccess", 202, FieldKind::Counted, 12},
    {"securityLevel", 214, FieldKind::Byte, 1},
    {"ulCount", 227, FieldKind::Int32, 4},
    {"dlCount", 231, FieldKind::Int32, 4},
    {"ulAmount", 235, FieldKind::Double, 8},
    {"dlAmount", 243, FieldKind::Double, 8},
    {"secondsLeft", 368, FieldKind::Int32, 4},
    {"sysopChatted", 737, FieldKind::Byte, 1},
    {"carrierDropped", 740, FieldKind::Byte, 1},
    {"flagS", 754, FieldKind::Byte, 1},
    {"flagC", 755, FieldKind::Byte, 1},
    {"statusBarOn", 756, FieldKind::Byte, 1},
    {"captureOn", 757, FieldKind::Byte, 1},
    {"flagF", 758, FieldKind::Byte, 1},
    {"wantsChat", 760, FieldKind::Byte, 1},
    {"termType", 761, FieldKind::Counted, 4},
    {"localLogin", 765, FieldKind::Byte, 1},
    {"baudRate", 1114, FieldKind::Int32, 4},
};

// The macros lie 66 bytes apart, a length byte and up to 65 characters each; the twentieth starts
// at 2313 + 66 * 19 = 3567.
constexpr RecordField kConfigFields[] = {
    {"dropFileDir", 174, FieldKind::Counted, 549},
    {"captureDir", 723, FieldKind::Counted, 122},
    {"comIrq", 845, FieldKind::Byte, 1},
    {"comVectorText", 846, FieldKind::Counted, 4},
    {"comBaseText", 850, FieldKind::Counted, 7},
    {"comPort", 857, FieldKind::Byte, 1},
    {"barForeground", 1546, FieldKind::Byte, 1},
    {"barBackground", 1547, FieldKind::Byte, 1},
    {"wantsChatForeground", 1548, FieldKind::Byte, 1},
    {"localMono", 1553, FieldKind::Byte, 1},
    {"fkeyMacro1", 2313 + 66 * 0, FieldKind::Counted, 66},
    {"fkeyMacro2", 2313 + 66 * 1, FieldKind::Counted, 66},
    {"fkeyMacro3", 2313 + 66 * 2, FieldKind::Counted, 66},
    {"fkeyMacro4", 2313 + 66 * 3, FieldKind::Counted, 66},
    {"fkeyMacro5", 2313 + 66 * 4, FieldKind::Counted, 66},
    {"fkeyMacro6", 2313 + 66 * 5, FieldKind::Counted, 66},
    {"fkeyMacro7", 2313 + 66 * 6, FieldKind::Counted, 66},
    {"fkeyMacro8", 2313 + 66 * 7, FieldKind::Counted, 66},
    {"fkeyMacro9", 2313 + 66 * 8, FieldKind::Counted, 66},
    {"fkeyMacro10", 2313 + 66 * 9, FieldKind::Counted, 66},
    {"fkeyMacro11", 2313 + 66 * 10, FieldKind::Counted, 66},
    {"fkeyMacro12", 2313 + 66 * 11, FieldKind::Counted, 66},
    {"fkeyMacro13", 2313 + 66 * 12, FieldKind::Counted, 66},
    {"fkeyMacro14", 2313 + 66 * 13, FieldKind::Counted, 66},
    {"fkeyMacro15", 2313 + 66 * 14, FieldKind::Counted, 66},
    {"fkeyMacro16", 2313 + 66 * 15, FieldKind::Counted, 66},
    {"fkeyMacro17", 2313 + 66 * 16, FieldKind::Counted, 66},
    {"fkeyMacro18", 2313 + 66 * 17, FieldKind::Counted, 66},
    {"fkeyMacro19", 2313 + 66 * 18, FieldKind::Counted, 66},
    {"fkeyMacro20", 2313 + 66 * 19, FieldKind::Counted, 66},
};

constexpr RecordField kCallFields[] = {
    {"userName", 1, FieldKind::Counted, 31},
    {"groupLocation", 32, FieldKind::Counted, 40},
    {"timeOn", 72, FieldKind::Counted, 9},
    {"timeOff", 81, FieldKind::Counted, 16},
    {"baudText", 97, FieldKind::Counted, 45},
    {"downloaded", 142, FieldKind::Byte, 1},
    {"uploaded", 143, FieldKind::Byte, 1},
    {"readMessages", 145, FieldKind::Byte, 1},
    {"wantedChat", 146, FieldKind::Byte, 1},
    {"chatSysop", 147, FieldKind::Byte, 1},
    {"lostCarrier", 152, FieldKind::Byte, 1},
    {"downloadCount", 154, FieldKind::Int16, 2},
    {"uploadCount", 156, FieldKind::Int16, 2},
};

// The array's length is deduced from its type, so a row added to a table is counted without a
// further edit.
template <size_t N>
constexpr size_t Count(const RecordField (&)[N]) {
  return N;
}

}  // namespace

// Built on the first call and kept until the program ends, so callers may hold on to the
// reference.
const RecordLayout& DropFileLayout() {
  static const RecordLayout l{"dropfile", kDropFileSize, kDropFields, Count(kDropFields)};
  return l;
}
const RecordLayout& ConfigLayout() {
  static const RecordLayout l{"config", kConfigSize, kConfigFields, Count(kConfigFields)};
  return l;
}
const RecordLayout& CallRecordLayout() {
  static const RecordLayout l{"lastcall", kCallRecordSize, kCallFields, Count(kCallFields)};
  return l;
}

// The numbers and flags are read without a bounds check; the furthest, baudRate, needs raw to hold
// at least 1118 bytes.
void DecodeDropFile(DropFileRecord& r) {
  const uint8_t* b = r.raw.data();
  const size_t n = r.raw.size();
  r.callerName = ReadCounted(b, n, 0);
  r.callerInfo = ReadCounted(b, n, 31);
  r.confAccess = ReadCounted(b, n, 202);
  r.securityLevel = b[214];
  r.ulCount = ReadI32(b, 227);
  r.dlCount = ReadI32(b, 231);
  r.ulAmount = ReadF64(b, 235);
  r.dlAmount = ReadF64(b, 243);
  r.secondsLeft = ReadI32(b, 368);
  r.sysopChatted = b[737];
  r.carrierDropped = b[740];
  r.flagS = b[754];
  r.flagC = b[755];
  r.statusBarOn = b[756];
  r.captureOn = b[757];
  r.flagF = b[758];
  r.wantsChat = b[760];
  r.termType = ReadCounted(b, n, 761);
  r.localLogin = b[765];
  r.baudRate = ReadI32(b, 1114);
}

// Writes back only these nine fields. The rest of raw stays as it was read, so unnamed bytes
// survive, and a change to a field such as callerName or baudRate does not reach raw. Decode
// first, or the fields' earlier values overwrite the record's.
void EncodeDropFile(DropFileRecord& r) {
  uint8_t* b = r.raw.data();
  WriteI32(b, 368, r.secondsLeft);
  b[737] = r.sysopChatted;
  b[740] = r.carrierDropped;
  b[754] = r.flagS;
  b[755] = r.flagC;
  b[756] = r.statusBarOn;
  b[757] = r.captureOn;
  b[758] = r.flagF;
  b[760] = r.wantsChat;
}

void DecodeConfig(BbsConfigRecord& r) {
  const uint8_t* b = r.raw.data();
  const size_t n = r.raw.size();
  r.dropFileDir = ReadCounted(b, n, 174);
  r.captureDir = ReadCounted(b, n, 723);
  r.comIrq = b[845];
  r.comVectorText = ReadCounted(b, n, 846);
  r.comBaseText = ReadCounted(b, n, 850);
  r.comPort = b[857];
  r.barForeground = b[1546];
  r.barBackground = b[1547];
  r.wantsChatForeground = b[1548];
  r.localMono = b[1553];
  // Must step as the table's macro rows do: index 2 reads at 2313 + 132 = 2445.
  for (int i = 0; i < kMacroCount; ++i) r.fkeyMacros[size_t(i)] = ReadCounted(b, n, 2313 + 66 * size_t(i));
}

// Replaces all the decoded fields, so one buffer can serve row after row. Flag bytes are kept as
// stored, and the two counts are signed 16-bit numbers.
void DecodeCallRecord(LastCallRecord& r) {
  const uint8_t* b = r.raw.data();
  const size_t n = r.raw.size();
  r.userName = ReadCounted(b, n, 1);
  r.groupLocation = ReadCounted(b, n, 32);
  r.timeOn = ReadCounted(b, n, 72);
  r.timeOff = ReadCounted(b, n, 81);
  r.baudText = ReadCounted(b, n, 97);
  r.downloaded = b[142];
  r.uploaded = b[143];
  r.readMessages = b[145];
  r.wantedChat = b[146];
  r.chatSysop = b[147];
  r.lostCarrier = b[152];
  r.downloadCount = ReadI16(b, 154);
  r.uploadCount = ReadI16(b, 156);
}

}  // namespace door
