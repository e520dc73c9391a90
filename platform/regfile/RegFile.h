// REGEDIT files ("Windows Registry Editor Version 5.00", "REGEDIT4"): parsed
// into a list of changes held in memory, applied to the registry stand-in all
// together or not at all, and the file's notation for one value.
//
// Parsing touches no registry, so a file is checked whole before anything
// changes. Notation understood, as regedit writes it:
//
//   [HKEY_CURRENT_USER\Path]        create the key (HKCU, HKLM, HKCR and the
//                                   long root names; case-insensitive)
//   [-HKEY_CURRENT_USER\Path]       delete the key and everything below it
//   "Name"="text"  @="text"         REG_SZ (backslash escapes \" and \\)
//   "Name"=dword:0000000a           REG_DWORD (1 to 8 hexadecimal digits)
//   "Name"=hex:01,02                REG_BINARY; hex(N): any type N (hex.)
//   "Name"=-                        delete the value
//   ; comment                       ignored, as are blank lines
//
// Hexadecimal data may go on over several lines, each but the last ending in
// a backslash. Lines end in LF or CR LF; the text is UTF-8 (the file may be
// UTF-16LE or UTF-8 with a byte-order mark, see DecodeRegFileText).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Registry.h"

namespace platform {

// A key named in a file or on a command line: a root and the path below it.
struct TRegKeyName {
  TRootKey Root = HKEY_CURRENT_USER;
  std::string Path;
};

// "HKCU\Software\X" or "HKEY_CURRENT_USER\Software\X" (trailing backslashes
// dropped); nullopt for an unknown root.
std::optional<TRegKeyName> ParseRegKeyName(std::string_view text);
// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT".
const char* LongRootName(TRootKey root);
// The root's long name, a backslash and the path (just the root for "").
std::string FullKeyName(TRootKey root, std::string_view path);

enum class TRegFileOp { rfCreateKey, rfDeleteKey, rfSetValue, rfDeleteValue };

// One change of a file. Values belong to the key of the last rfCreateKey
// before them (Root and Path repeat it).
struct TRegFileChange {
  TRegFileOp Op = TRegFileOp::rfCreateKey;
  TRootKey Root = HKEY_CURRENT_USER;
  std::string Path;
  std::string Name;            // value name; "" is the default value
  uint32_t Type = REG_NONE;    // rfSetValue
  std::vector<uint8_t> Data;   // rfSetValue, as stored (REG_SZ: UTF-16LE with its null)
  int Line = 0;                // where it starts in the file, from 1
  bool operator==(const TRegFileChange&) const = default;
};

enum class TRegFileStatus { rfOk, rfNotRegistryScript, rfInvalidLine };

struct TRegFileParse {
  TRegFileStatus Status = TRegFileStatus::rfOk;
  int Line = 0;  // rfInvalidLine: the first bad line (from 1)
  std::vector<TRegFileChange> Changes;
};

// The file's bytes as UTF-8 text: UTF-16LE with its byte-order mark is
// converted, a UTF-8 byte-order mark dropped, anything else kept as it is.
std::string DecodeRegFileText(std::string_view raw);

// Parses the whole text. rfNotRegistryScript when the first non-blank line is
// no header; rfInvalidLine with the first line that cannot be read (Changes
// empty then). Never touches the registry.
TRegFileParse ParseRegFile(std::string_view text);

// Makes every change, in order, in one batch per hive: ERROR_SUCCESS when all
// are made; otherwise the first failure's code (ERROR_ACCESS_DENIED for a
// hive this process may not write, ...) and nothing is changed. Deleting a
// key or value that does not exist is no failure. Only when the file touches
// both hives and the second commit fails after the first succeeded (an I/O
// error at that instant) does one hive keep its part.
long ApplyRegFile(const std::vector<TRegFileChange>& changes);

// The file's line for one value (without the line end): "Name"= or @=, then
// "text" for a REG_SZ that has its null and no CR, LF or null inside,
// dword:xxxxxxxx for a 4-byte REG_DWORD, hex: for REG_BINARY and hex(N): for
// everything else, hexadecimal lines wrapped at 80 columns as regedit does.
std::string FormatRegValue(std::string_view name, uint32_t type, const std::vector<uint8_t>& data);

}  // namespace platform
