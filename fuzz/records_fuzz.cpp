// The BBS's three records from any bytes: the door's decoders with their
// counted strings, its encoders writing back over the same bytes, and
// sysx's readings of every named field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "records/bbs_records.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"

namespace {

// A counted string never reaches past its record, and never past 255.
void CheckCounted(const uint8_t* raw, size_t size, const door::RecordLayout& l) {
  for (size_t i = 0; i < l.fieldCount; ++i) {
    const door::RecordField* f = &l.fields[i];
    sysx::FieldText(raw, size, *f);
    if (f->kind != door::FieldKind::Counted) continue;
    std::string s = door::ReadCounted(raw, size, f->offset);
    if (s.size() > 255 || f->offset + 1 + s.size() > size) std::abort();
  }
}

template <typename Record>
void Decode(const uint8_t* data, size_t size, Record& rec) {
  std::memcpy(rec.raw.data(), data, std::min(size, rec.raw.size()));
}

// sysx show reads the file whole, of any size: the bytes as they are.
void Show(const uint8_t* data, size_t size, const char* type) {
  static const std::string path = "/tmp/vistorg-fuzz-show-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), long(size));
  std::ostringstream out, err;
  try {
    sysx::CmdShow({path, "--type", type, "--json"}, out, err);
    sysx::CmdShow({path, "--type", type}, out, err);
  } catch (const sysx::Failure&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0] % 3;
  static const char* const kTypes[] = {"dropfile", "config", "lastcall"};
  Show(data + 1, size - 1, kTypes[which]);
  ++data;
  --size;
  switch (which) {
    case 0: {
      door::DropFileRecord rec;
      Decode(data, size, rec);
      door::DecodeDropFile(rec);
      door::EncodeDropFile(rec);
      door::DecodeDropFile(rec);
      CheckCounted(rec.raw.data(), rec.raw.size(), door::DropFileLayout());
      break;
    }
    case 1: {
      door::BbsConfigRecord rec;
      Decode(data, size, rec);
      door::DecodeConfig(rec);
      CheckCounted(rec.raw.data(), rec.raw.size(), door::ConfigLayout());
      break;
    }
    default: {
      door::LastCallRecord rec;
      Decode(data, size, rec);
      door::DecodeCallRecord(rec);
      sysx::ActionText(rec);
      door::EncodeCallRecord(rec);
      door::DecodeCallRecord(rec);
      CheckCounted(rec.raw.data(), rec.raw.size(), door::CallRecordLayout());
      break;
    }
  }
  return 0;
}
