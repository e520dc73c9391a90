// Mail store internals shared by its source files: header text, Maildir names, MIME work.
#pragma once

#include "MailStore.h"

#include <string>
#include <string_view>
#include <vector>

namespace platform::mailstore_detail {

// Where a message's header section ends. HeaderEnd is the offset just after
// the last header line's line end (0 when there is no header section);
// BodyStart the offset of the body (after the blank line when there is one).
struct THeaderSplit {
  size_t HeaderEnd = 0;
  size_t BodyStart = 0;
  bool Crlf = false;  // the header section (or, without one, the text) uses CR LF
};
THeaderSplit SplitHeader(std::string_view message);

// The header lines (without line ends) of a header section.
std::vector<std::string> HeaderLines(std::string_view message);
// The header block with CR LF after every line.
std::string HeaderBlockCrlf(std::string_view message);
// Checks a header block given by a caller and answers its lines (without line
// ends); raises EMailStoreError for an empty line or a malformed field.
std::vector<std::string> ParseHeaderBlock(std::string_view block);
// The message with its header section replaced by these lines, written with
// the message's own line ends.
std::string ReplaceHeaderLines(std::string_view message, const std::vector<std::string>& lines);
// The unfolded value of the first field of that name (case-insensitive), or
// std::nullopt.
std::optional<std::string> FindField(const std::vector<std::string>& lines, std::string_view name);
// Replaces the first field of that name (with its continuation lines) by
// "Name: value", or appends it.
void SetField(std::vector<std::string>& lines, std::string_view name, std::string_view value);

// Maildir file names: base name and flags.
struct TMaildirName {
  std::string Base;
  std::string Flags;  // the letters after ":2,", sorted
  bool HasInfo = false;
};
TMaildirName ParseMaildirName(std::string_view fileName);
std::string MakeMaildirName(std::string_view base, std::string_view flags);
std::string NewUniqueBase();

// IMAP folder names <-> Maildir++ directory names ("" is INBOX).
std::string DirNameForFolder(std::string_view fullName);
std::string FolderNameForDir(std::string_view dirName);

// MIME work (GMime).
std::string DecodeHeaderText(std::string_view raw);
std::string EncodeHeaderText(std::string_view utf8);
std::vector<TMailAddress> ParseAddresses(const std::vector<std::string>& headerLines);
std::vector<TAttachmentInfo> FindAttachments(std::string_view message);
std::optional<std::string> AttachmentBytes(std::string_view message, int index);
// The message without its attachment parts; std::nullopt when it has none.
std::optional<std::string> WithoutAttachments(std::string_view message);

}  // namespace platform::mailstore_detail
