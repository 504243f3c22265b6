/*
 * Translates fixed-size binary records to and from decoded structs, with one table of rows per
 * record type giving each field's place in the file and the member that holds it. Decoding walks a
 * table and copies from the record's raw bytes into the members; encoding walks it the other way
 * and patches the raw bytes in place. The raw bytes must therefore be filled before a decode, and
 * kept until an encode, since whatever no row covers survives only there. The same tables also
 * yield the field lists that the layout functions hand out, so a field is placed in one spot only.
 */
#include "records/bbs_records.h"

#include <cstring>
#include <variant>

namespace door {

// The first byte at the offset is the text's length, and the text follows. The length is cut to
// what remains of the record: with recSize 10 and offset 7, room is 2, so a length byte of 5
// yields two characters. An offset at or past the end gives an empty string.
std::string ReadCounted(const uint8_t* rec, size_t recSize, size_t offset) {
  if (offset >= recSize) return "";
  size_t len = rec[offset];
  size_t room = recSize - offset - 1;
  if (len > room) len = room;
  return std::string(reinterpret_cast<const char*>(rec + offset + 1), len);
}

// The length must fit one byte, hence the cap at 255. The field's size is unknown here, so the
// caller cuts the text to fit first. Bytes after the new text keep their old contents.
void WriteCounted(uint8_t* rec, size_t offset, const std::string& text) {
  size_t len = text.size() > 255 ? 255 : text.size();
  rec[offset] = uint8_t(len);
  std::memcpy(rec + offset + 1, text.data(), len);
}

// Low byte first: FE FF makes 0xFFFE, which is -2. No bounds are checked, so both bytes must lie
// within the record.
int16_t ReadI16(const uint8_t* rec, size_t o) { return int16_t(uint16_t(rec[o] | (rec[o + 1] << 8))); }

int32_t ReadI32(const uint8_t* rec, size_t o) {
  // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return int32_t(uint32_t(rec[o]) | (uint32_t(rec[o + 1]) << 8) | (uint32_t(rec[o + 2]) << 16) |
                 (uint32_t(rec[o + 3]) << 24));
}

double ReadF64(const uint8_t* rec, size_t o) {
  uint64_t bits = 0;
  // Starting from the highest byte leaves byte 0 lowest, so the file's order is little-endian
  // whatever the host's is. The memcpy then reinterprets the bits without an aliasing violation.
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | rec[o + size_t(i)];
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void WriteI16(uint8_t* rec, size_t o, int16_t value) {
  uint16_t v = uint16_t(value);
  rec[o] = uint8_t(v);
  rec[o + 1] = uint8_t(v >> 8);
}

void WriteI32(uint8_t* rec, size_t o, int32_t value) {
  uint32_t v = uint32_t(value);
  for (int i = 0; i < 4; ++i) rec[o + size_t(i)] = uint8_t(v >> (8 * i));
}

void WriteF64(uint8_t* rec, size_t o, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) rec[o + size_t(i)] = uint8_t(bits >> (8 * i));
}

// One byte of the field holds the length: a size of 31 leaves 30 characters. A size of 549 still
// gives 255, the most a length byte can count.
size_t CountedCapacity(const RecordField& f) {
  size_t room = f.size - 1u;
  return room > 255 ? 255 : room;
}

namespace {

// Where a decoded record keeps one field: a member, or one element of the
// configuration's array of macros.
template <class R>
struct MacroElement {
  // A pointer to member can name the whole array but not one element of it, so the index travels
  // beside it.
  std::array<std::string, kMacroCount> R::*array;
  size_t index;
};

template <class R>
using Member = std::variant<std::string R::*, uint8_t R::*, int16_t R::*, int32_t R::*, double R::*, MacroElement<R>>;

enum class Back : bool { kNo, kYes };

// One row of a record's table: the field as it lies in the file, and where
// the decoded record holds it. The kind and size of a number follow from
// the member's type; a counted string gives its size in the file.
template <class R>
struct Row {
  RecordField field;
  Member<R> member;
  // Consulted only when a drop file is encoded; the call record's encoder takes every row
  // regardless.
  Back writtenBack = Back::kNo;  // the door changes it during a run and writes it back

  // The member pointer's type picks the constructor, so changing a member's type in the struct
  // also changes how many bytes its row reads and writes. Only the uint8_t and int32_t
  // constructors accept a Back.
  constexpr Row(const char* name, uint16_t offset, uint16_t size, std::string R::*m)
      : field{name, offset, FieldKind::Counted, size}, member(m) {}
  constexpr Row(const char* name, uint16_t offset, uint16_t size, MacroElement<R> m)
      : field{name, offset, FieldKind::Counted, size}, member(m) {}
  constexpr Row(const char* name, uint16_t offset, uint8_t R::*m, Back back = Back::kNo)
      : field{name, offset, FieldKind::Byte, 1}, member(m), writtenBack(back) {}
  constexpr Row(const char* name, uint16_t offset, int16_t R::*m)
      : field{name, offset, FieldKind::Int16, 2}, member(m) {}
  constexpr Row(const char* name, uint16_t offset, int32_t R::*m, Back back = Back::kNo)
      : field{name, offset, FieldKind::Int32, 4}, member(m), writtenBack(back) {}
  constexpr Row(const char* name, uint16_t offset, double R::*m)
      : field{name, offset, FieldKind::Double, 8}, member(m) {}
};

using D = DropFileRecord;
// Numeric fields are read without a bounds check, so each offset plus its width must stay inside
// the raw record. Gaps between rows are bytes that are not decoded.
constexpr Row<D> kDropRows[] = {
    {"callerName", 0, 31, &D::callerName},
    {"callerInfo", 31, 171, &D::callerInfo},
    {"confAccess", 202, 12, &D::confAccess},
    {"securityLevel", 214, &D::securityLevel},
    {"ulCount", 227, &D::ulCount},
    {"dlCount", 231, &D::dlCount},
    {"ulAmount", 235, &D::ulAmount},
    {"dlAmount", 243, &D::dlAmount},
    {"secondsLeft", 368, &D::secondsLeft, Back::kYes},
    {"sysopChatted", 737, &D::sysopChatted, Back::kYes},
    {"carrierDropped", 740, &D::carrierDropped, Back::kYes},
    {"flagS", 754, &D::flagS, Back::kYes},
    {"flagC", 755, &D::flagC, Back::kYes},
    {"statusBarOn", 756, &D::statusBarOn, Back::kYes},
    {"captureOn", 757, &D::captureOn, Back::kYes},
    {"flagF", 758, &D::flagF, Back::kYes},
    {"wantsChat", 760, &D::wantsChat, Back::kYes},
    {"termType", 761, 4, &D::termType},
    {"localLogin", 765, &D::localLogin},
    {"baudRate", 1114, &D::baudRate},
};

using C = BbsConfigRecord;
constexpr uint16_t kMacroOffset = 2313;
constexpr uint16_t kMacroSize = 66;
// Macros are numbered from 1 but stored from 0: n = 3 gives offset 2313 + 66 * 2 = 2445 and
// element 2.
constexpr Row<C> Macro(const char* name, size_t n) {
  return {name, uint16_t(kMacroOffset + kMacroSize * (n - 1)), kMacroSize, MacroElement<C>{&C::fkeyMacros, n - 1}};
}
constexpr Row<C> kConfigRows[] = {
    {"dropFileDir", 174, 549, &C::dropFileDir},
    {"captureDir", 723, 122, &C::captureDir},
    {"comIrq", 845, &C::comIrq},
    {"comVectorText", 846, 4, &C::comVectorText},
    {"comBaseText", 850, 7, &C::comBaseText},
    {"comPort", 857, &C::comPort},
    {"barForeground", 1546, &C::barForeground},
    {"barBackground", 1547, &C::barBackground},
    {"wantsChatForeground", 1548, &C::wantsChatForeground},
    {"localMono", 1553, &C::localMono},
    Macro("fkeyMacro1", 1),
    Macro("fkeyMacro2", 2),
    Macro("fkeyMacro3", 3),
    Macro("fkeyMacro4", 4),
    Macro("fkeyMacro5", 5),
    Macro("fkeyMacro6", 6),
    Macro("fkeyMacro7", 7),
    Macro("fkeyMacro8", 8),
    Macro("fkeyMacro9", 9),
    Macro("fkeyMacro10", 10),
    Macro("fkeyMacro11", 11),
    Macro("fkeyMacro12", 12),
    Macro("fkeyMacro13", 13),
    Macro("fkeyMacro14", 14),
    Macro("fkeyMacro15", 15),
    Macro("fkeyMacro16", 16),
    Macro("fkeyMacro17", 17),
    Macro("fkeyMacro18", 18),
    Macro("fkeyMacro19", 19),
    Macro("fkeyMacro20", 20),
};

using L = LastCallRecord;
constexpr Row<L> kCallRows[] = {
    {"userName", 1, 31, &L::userName},
    {"groupLocation", 32, 40, &L::groupLocation},
    {"timeOn", 72, 9, &L::timeOn},
    {"timeOff", 81, 16, &L::timeOff},
    {"baudText", 97, 45, &L::baudText},
    {"downloaded", 142, &L::downloaded},
    {"uploaded", 143, &L::uploaded},
    {"readMessages", 145, &L::readMessages},
    {"wantedChat", 146, &L::wantedChat},
    {"chatSysop", 147, &L::chatSysop},
    {"lostCarrier", 152, &L::lostCarrier},
    {"downloadCount", 154, &L::downloadCount},
    {"uploadCount", 156, &L::uploadCount},
};

// The rows' file sides, for the tools' layouts.
template <class R, size_t N>
constexpr std::array<RecordField, N> FieldsOf(const Row<R> (&rows)[N]) {
  // Gathers the fields into one contiguous array, since a layout takes a pointer and a count. It
  // runs at compile time, and the resulting constants last for the whole run.
  std::array<RecordField, N> fields{};
  for (size_t i = 0; i < N; ++i) fields[i] = rows[i].field;
  return fields;
}
constexpr auto kDropFields = FieldsOf(kDropRows);
constexpr auto kConfigFields = FieldsOf(kConfigRows);
constexpr auto kCallFields = FieldsOf(kCallRows);

// Merges several lambdas into one callable for std::visit; the using declaration puts their call
// operators into a single overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 14,
// which builds the fuzz targets).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The decoded record's copy of one field.
using Value = std::variant<std::string*, uint8_t*, int16_t*, int32_t*, double*>;

template <class R>
Value Bind(R& rec, const Member<R>& member) {
  // The exact MacroElement overload wins over the generic one, which takes the plain member
  // pointers. The pointer returned leads into rec and is good only while rec lives.
  return std::visit(Overloaded{[&](MacroElement<R> e) -> Value { return &(rec.*e.array)[e.index]; },
                               [&](auto m) -> Value { return &(rec.*m); }},
                    member);
}

template <class R, size_t N>
void Decode(R& rec, const Row<R> (&rows)[N]) {
  const uint8_t* b = rec.raw.data();
  const size_t n = rec.raw.size();
  for (const Row<R>& row : rows) {
    const size_t o = row.field.offset;
    std::visit(Overloaded{[&](std::string* v) { *v = ReadCounted(b, n, o); },
                          [&](uint8_t* v) { *v = b[o]; },
                          [&](int16_t* v) { *v = ReadI16(b, o); },
                          [&](int32_t* v) { *v = ReadI32(b, o); },
                          [&](double* v) { *v = ReadF64(b, o); }},
               Bind(rec, row.member));
  }
}

// Rows that which rejects are skipped, leaving their raw bytes as they were.
template <class R, size_t N, class Which>
void Encode(R& rec, const Row<R> (&rows)[N], Which which) {
  uint8_t* b = rec.raw.data();
  for (const Row<R>& row : rows) {
    if (!which(row)) continue;
    const size_t o = row.field.offset;
    // Cutting to the field's capacity keeps a long text out of the next field: a 40-character
    // userName is stored as 30, filling bytes 1 to 31, just before groupLocation at 32. The member
    // itself keeps its full text.
    std::visit(Overloaded{[&](std::string* v) { WriteCounted(b, o, v->substr(0, CountedCapacity(row.field))); },
                          [&](uint8_t* v) { b[o] = *v; },
                          [&](int16_t* v) { WriteI16(b, o, *v); },
                          [&](int32_t* v) { WriteI32(b, o, *v); },
                          [&](double* v) { WriteF64(b, o, *v); }},
               Bind(rec, row.member));
  }
}

}  // namespace

// Built on the first call; later calls return the same object.
const RecordLayout& DropFileLayout() {
  static const RecordLayout l{"dropfile", kDropFileSize, kDropFields.data(), kDropFields.size()};
  return l;
}
const RecordLayout& ConfigLayout() {
  static const RecordLayout l{"config", kConfigSize, kConfigFields.data(), kConfigFields.size()};
  return l;
}
const RecordLayout& CallRecordLayout() {
  static const RecordLayout l{"lastcall", kCallRecordSize, kCallFields.data(), kCallFields.size()};
  return l;
}

void DecodeDropFile(DropFileRecord& r) { Decode(r, kDropRows); }
void DecodeConfig(BbsConfigRecord& r) { Decode(r, kConfigRows); }
void DecodeCallRecord(LastCallRecord& r) { Decode(r, kCallRows); }

// Changes to unmarked members, such as securityLevel, do not reach the raw bytes.
void EncodeDropFile(DropFileRecord& r) {
  Encode(r, kDropRows, [](const Row<D>& row) { return row.writtenBack == Back::kYes; });
}

// Writes every row, yet bytes outside the table, such as byte 0, stay as raw already held them.
void EncodeCallRecord(LastCallRecord& r) {
  Encode(r, kCallRows, [](const Row<L>&) { return true; });
}

}  // namespace door
