// The tree's three record files by name and field: which layout a file holds,
// a field's value as text and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "records/bbs_records.h"

namespace sysx {

// Which of the three records a file holds, from its name (CONFIG.*,
// SXDOOR.*, LASTCALL.DAT, any case) or from "config"/"dropfile"/"lastcall".
const door::RecordLayout* LayoutByName(const std::string& typeName);
const door::RecordLayout* LayoutForFile(const std::string& path);

const door::RecordField* FindField(const door::RecordLayout& layout, const std::string& name);
// The text of a counted string with every byte that is not printable ASCII,
// and the backslash and double quote, written as \xNN, \\ and \".
std::string EscapeBytes(const std::string& bytes);
// The reverse of EscapeBytes for \xNN, \\ and \"; other backslashes stay.
std::string UnescapeBytes(const std::string& text);
// Parses a value for a field and stores it at the field's offset. Throws
// Failure naming the field and its limit when the value does not fit.
void AssignField(uint8_t* rec, const door::RecordField& f, const std::string& value);
// A field's value as text: counted strings quoted and escaped, numbers in
// decimal.
std::string FieldText(const uint8_t* rec, size_t recSize, const door::RecordField& f);

// The most nodes a tree may have: the door takes node numbers 1 to 255.
constexpr int kMaxNodes = 255;
// Node numbers that have a CONFIG.<n> in the tree, ascending.
std::vector<int> NodesInTree(const std::string& bbsDir);

}  // namespace sysx
