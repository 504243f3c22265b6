// The BBS's files as records: the node configuration, the caller's drop file
// and one call of the last-call log. Each record keeps the bytes it was read
// from, so every byte the door does not change goes back as it came; the
// named fields are decoded from those bytes at their offsets.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace door {

constexpr size_t kDropFileSize = 1453;
constexpr size_t kConfigSize = 10000;
constexpr size_t kCallRecordSize = 170;
constexpr int kMacroCount = 20;

struct DropFileRecord {
  std::array<uint8_t, kDropFileSize> raw{};
  std::string callerName;
  std::string callerInfo;
  std::string confAccess;
  uint8_t securityLevel = 0;
  int32_t ulCount = 0;
  int32_t dlCount = 0;
  double ulAmount = 0;
  double dlAmount = 0;
  int32_t secondsLeft = 0;
  uint8_t sysopChatted = 0;
  uint8_t carrierDropped = 0;
  uint8_t flagS = 0;
  uint8_t flagC = 0;
  uint8_t statusBarOn = 0;
  uint8_t captureOn = 0;
  uint8_t flagF = 0;
  uint8_t wantsChat = 0;
  std::string termType;
  uint8_t localLogin = 0;
  int32_t baudRate = 0;
};

struct BbsConfigRecord {
  std::array<uint8_t, kConfigSize> raw{};
  std::string dropFileDir;
  std::string captureDir;
  uint8_t comIrq = 0;
  std::string comVectorText;
  std::string comBaseText;
  uint8_t comPort = 0;
  uint8_t barForeground = 0;
  uint8_t barBackground = 0;
  uint8_t wantsChatForeground = 0;
  uint8_t localMono = 0;
  std::array<std::string, kMacroCount> fkeyMacros;
};

struct LastCallRecord {
  std::array<uint8_t, kCallRecordSize> raw{};
  std::string userName;
  std::string groupLocation;
  std::string timeOn;
  std::string timeOff;
  std::string baudText;
  uint8_t downloaded = 0;
  uint8_t uploaded = 0;
  uint8_t readMessages = 0;
  uint8_t wantedChat = 0;
  uint8_t chatSysop = 0;
  uint8_t lostCarrier = 0;
  int16_t downloadCount = 0;
  int16_t uploadCount = 0;
};

// Each record's one table of fields drives both directions: the decoders
// fill every named field from raw; the encoders write fields back into raw
// and leave every other byte as it is. A counted string's length byte is
// trusted, but never past the end of the record.
void DecodeDropFile(DropFileRecord& rec);
void DecodeConfig(BbsConfigRecord& rec);
void DecodeCallRecord(LastCallRecord& rec);
// Writes back the fields the door changes during a run.
void EncodeDropFile(DropFileRecord& rec);
// Writes every field, for a new record of the log. A text longer than its
// field is cut to the field.
void EncodeCallRecord(LastCallRecord& rec);

// ---- the field tables, for tools that show and set any named field

enum class FieldKind : uint8_t { Counted, Byte, Int16, Int32, Double };

struct RecordField {
  const char* name;
  uint16_t offset;
  FieldKind kind;
  uint16_t size;  // bytes the field occupies (a counted string: 1 + capacity)
};

struct RecordLayout {
  const char* type;  // "config", "dropfile", "lastcall"
  size_t recordSize;
  const RecordField* fields;
  size_t fieldCount;
};

const RecordLayout& DropFileLayout();
const RecordLayout& ConfigLayout();
const RecordLayout& CallRecordLayout();

// Most characters a counted-string field takes: its bytes less the length
// byte, and never more than 255.
size_t CountedCapacity(const RecordField& field);

// Little-endian access at an offset of a record's bytes.
std::string ReadCounted(const uint8_t* rec, size_t recSize, size_t offset);
void WriteCounted(uint8_t* rec, size_t offset, const std::string& text);
int16_t ReadI16(const uint8_t* rec, size_t offset);
int32_t ReadI32(const uint8_t* rec, size_t offset);
double ReadF64(const uint8_t* rec, size_t offset);
void WriteI16(uint8_t* rec, size_t offset, int16_t value);
void WriteI32(uint8_t* rec, size_t offset, int32_t value);
void WriteF64(uint8_t* rec, size_t offset, double value);

}  // namespace door
