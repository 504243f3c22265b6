// sysx set's FIELD=VALUE: any text against every field of a drop file and a
// configuration. A value taken must read back as what was given: a counted
// string byte for byte, a whole number as the same number (never wrapped).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/bbs_records.h"
#include "bbs/commands.h"
#include "bbs/tree/call_log.h"
#include "bbs/tree/records.h"

namespace {

// The whole number a text names, as set's help describes it (decimal,
// 0x or $ hexadecimal, a sign), in 128 bits; false when it is not one.
bool Whole(std::string s, __int128& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, s.erase(0, 2);
  else if (s.size() > 1 && s[0] == '$') base = 16, s.erase(0, 1);
  // Leading zeros name nothing; more than 30 digits after them do not fit
  // here (and are beyond every field).
  size_t zeros = s.find_first_not_of('0');
  if (zeros == std::string::npos) zeros = s.empty() ? 0 : s.size() - 1;
  s.erase(0, zeros);
  if (s.empty() || s.size() > 30) return false;
  __int128 v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    v = v * base + d;
  }
  out = negative ? -v : v;
  return true;
}

void Check(const door::RecordLayout& l, const std::string& assignment, bool escapes) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos || eq == 0) return;
  std::string value = assignment.substr(eq + 1);
  if (escapes) value = sysx::UnescapeBytes(value);
  const door::RecordField* f = sysx::FindField(l, assignment.substr(0, eq));
  // An unknown name: try the text on every field instead.
  std::vector<const door::RecordField*> fields;
  if (f != nullptr) fields.push_back(f);
  else
    for (size_t i = 0; i < l.fieldCount; ++i) fields.push_back(&l.fields[i]);
  std::vector<uint8_t> rec(l.recordSize, 0xA5);
  for (const door::RecordField* field : fields) {
    try {
      sysx::AssignField(rec.data(), *field, value);
    } catch (const sysx::Failure&) {
      continue;
    }
    std::string shown = sysx::FieldText(rec.data(), rec.size(), *field);
    switch (field->kind) {
      case door::FieldKind::Counted:
        if (door::ReadCounted(rec.data(), rec.size(), field->offset) != value) std::abort();
        if (sysx::UnescapeBytes(shown.substr(1, shown.size() - 2)) != value) std::abort();
        break;
      case door::FieldKind::Double: break;
      default: {
        __int128 given = 0, stored = 0;
        if (!Whole(value, given) || !Whole(shown, stored) || given != stored) std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool escapes = data[0] & 1;
  const door::RecordLayout& l = (data[0] & 2) ? door::ConfigLayout() : door::DropFileLayout();
  Check(l, text, escapes);
  // The escapes of show and set are each other's reverse.
  if (sysx::UnescapeBytes(sysx::EscapeBytes(text)) != text) std::abort();
  sysx::CallEntry e;
  try {
    sysx::ParseActions(text, e);
  } catch (const sysx::Failure&) {
  }
  return 0;
}
