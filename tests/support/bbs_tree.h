// The one way tests build the BBS's files and trees: a record's named
// fields set over its bytes, the files read and written whole, and a small
// System/X tree on the host (the node's configuration, the caller's drop
// file, a last-call log of twelve calls and the door's directory) for runs
// of the real program. Header-only: the end-to-end tests use it as well.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/bbs_records.h"
#include "tests/support/temp_dir.h"

namespace vtest {

// ---- records

inline const door::RecordField& FieldOf(const door::RecordLayout& layout, const std::string& name) {
  for (size_t i = 0; i < layout.fieldCount; ++i)
    if (name == layout.fields[i].name) return layout.fields[i];
  throw std::invalid_argument("no field " + name + " in " + layout.type);
}

// A counted-string field; a text longer than the field is the test's
// mistake, not something to cut quietly.
inline void SetText(std::vector<uint8_t>& rec, const door::RecordLayout& layout, const std::string& name,
                    const std::string& text) {
  const door::RecordField& f = FieldOf(layout, name);
  if (f.kind != door::FieldKind::Counted) throw std::invalid_argument(name + " is not a text");
  if (text.size() > door::CountedCapacity(f)) throw std::invalid_argument(name + ": text too long for the field");
  door::WriteCounted(rec.data(), f.offset, text);
}

// A number field; whole-number fields take the value's integer part, cut to
// their width as the BBS's own writer would.
inline void SetNumber(std::vector<uint8_t>& rec, const door::RecordLayout& layout, const std::string& name,
                      double value) {
  const door::RecordField& f = FieldOf(layout, name);
  switch (f.kind) {
    case door::FieldKind::Byte: rec[f.offset] = uint8_t(int64_t(value)); break;
    case door::FieldKind::Int16: door::WriteI16(rec.data(), f.offset, int16_t(int64_t(value))); break;
    case door::FieldKind::Int32: door::WriteI32(rec.data(), f.offset, int32_t(int64_t(value))); break;
    case door::FieldKind::Double: door::WriteF64(rec.data(), f.offset, value); break;
    case door::FieldKind::Counted: throw std::invalid_argument(name + " is a text");
  }
}

// ---- files

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- a tree on the host

struct TreeOptions {
  int node = 1;
  std::string callerName = "Mira Castellane";
  int32_t secondsLeft = 1800;
  uint8_t statusBarOn = 1;
  uint8_t captureOn = 0;
  uint8_t localLogin = 1;
  std::string termType = "ANS";
  // Ends in a line break, so the pause prompt's erase after it stops at the
  // start of the new line and the text stays on the screen.
  std::string macro1 = "@X0EMacro one says hello\r\n";
};

struct BbsTree {
  std::string root;      // SYSTEM
  std::string doorsDir;  // where the door starts
  std::string dropFile;  // host path of SXDOOR.<node>
  std::string captureFile;
};

// ROOT/CONFIG.<n>, ROOT/NODE<n>/SXDOOR.<n> (and the capture file's place),
// ROOT/DATA/LASTCALL.DAT and ROOT/DOORS, with host paths in the records.
inline BbsTree MakeBbsTree(const std::string& root, const TreeOptions& o = {}) {
  namespace fs = std::filesystem;
  BbsTree t;
  t.root = root;
  t.doorsDir = root + "/DOORS";
  std::string nodeDir = root + "/NODE" + std::to_string(o.node);
  for (const std::string& d : {root, t.doorsDir, nodeDir, root + "/DATA"}) fs::create_directories(d);
  std::string n = std::to_string(o.node);
  t.dropFile = nodeDir + "/SXDOOR." + n;
  t.captureFile = nodeDir + "/SXCAP" + n + ".CAP";

  const door::RecordLayout& cl = door::ConfigLayout();
  std::vector<uint8_t> config(cl.recordSize, 0);
  SetText(config, cl, "dropFileDir", nodeDir);
  SetText(config, cl, "captureDir", nodeDir);
  SetNumber(config, cl, "comPort", 1);
  SetNumber(config, cl, "comIrq", 4);
  SetText(config, cl, "comBaseText", "$3F8");
  SetText(config, cl, "comVectorText", "$0C");
  SetNumber(config, cl, "barForeground", 15);
  SetNumber(config, cl, "barBackground", 1);
  SetNumber(config, cl, "wantsChatForeground", 14);
  SetText(config, cl, "fkeyMacro1", o.macro1);
  WriteBytes(root + "/CONFIG." + n, config);

  const door::RecordLayout& dl = door::DropFileLayout();
  std::vector<uint8_t> drop(dl.recordSize, 0);
  SetText(drop, dl, "callerName", o.callerName);
  SetText(drop, dl, "callerInfo", "Harbour Town");
  SetText(drop, dl, "confAccess", "ab");
  SetNumber(drop, dl, "securityLevel", 20);
  SetNumber(drop, dl, "ulCount", 3);
  SetNumber(drop, dl, "dlCount", 7);
  SetNumber(drop, dl, "ulAmount", 120);
  SetNumber(drop, dl, "dlAmount", 480);
  SetNumber(drop, dl, "secondsLeft", o.secondsLeft);
  SetNumber(drop, dl, "statusBarOn", o.statusBarOn);
  SetNumber(drop, dl, "captureOn", o.captureOn);
  SetText(drop, dl, "termType", o.termType);
  SetNumber(drop, dl, "localLogin", o.localLogin);
  SetNumber(drop, dl, "baudRate", 38400);
  WriteBytes(t.dropFile, drop);

  const door::RecordLayout& ll = door::CallRecordLayout();
  std::vector<uint8_t> log;
  for (int i = 1; i <= 12; ++i) {
    std::vector<uint8_t> rec(ll.recordSize, 0);
    SetText(rec, ll, "userName", "Caller Number " + std::to_string(i));
    SetText(rec, ll, "groupLocation", "Group " + std::to_string(i));
    SetText(rec, ll, "timeOn", "10:0" + std::to_string(i % 10));
    SetText(rec, ll, "timeOff", "10:1" + std::to_string(i % 10));
    SetText(rec, ll, "baudText", "14400");
    SetNumber(rec, ll, "downloaded", i % 2);
    SetNumber(rec, ll, "uploaded", (i / 2) % 2);
    SetNumber(rec, ll, "readMessages", 1);
    SetNumber(rec, ll, "uploadCount", i);
    SetNumber(rec, ll, "downloadCount", 2 * i);
    log.insert(log.end(), rec.begin(), rec.end());
  }
  WriteBytes(root + "/DATA/LASTCALL.DAT", log);
  return t;
}

// The same tree in a temporary directory of its own, removed at the end.
struct TempBbsTree {
  explicit TempBbsTree(const TreeOptions& o = {}, const std::string& prefix = "vistorg-bbs")
      : temp(prefix), root(temp.path), bbs(MakeBbsTree(root, o)) {}
  TempDir temp;
  std::string root;
  BbsTree bbs;
};

}  // namespace vtest
