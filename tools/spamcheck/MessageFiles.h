// Message files named on mailvane-check's command line, shared by the spam and virus modes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The largest message checked; a larger one is refused unread. Far above
// what the add-in checks (256 KB).
inline constexpr std::size_t kMaxMessageBytes = 16u * 1024u * 1024u;

// Lists the messages of `path`: the file itself when it is a regular file;
// for a Maildir (a folder with cur/ and new/) the regular files of both; for
// any other folder its regular files; sorted by name within each folder.
// Anything else named as `path` (FIFO, device, socket) and a missing or
// unreadable path answer false with `error` set; inside folders such files
// are skipped.
bool CollectMessageFiles(const std::string& path, std::vector<std::string>& out, std::string& error);

// Reads the message file `path` into `text`. Only a regular file of at most
// kMaxMessageBytes is read; the type and size are taken from the opened
// file, so that a FIFO or device put in its place is refused instead of
// blocking or reading without end. On failure returns false with `error`
// set.
bool ReadMessageFile(const std::string& path, std::string& text, std::string& error);
