// Test support for the virus checks: signature databases, test mails, a resident scanner stand-in, a freshclam stand-in.
//
// Everything here is for tests and benchmarks only:
//   - TTestFolder: a fresh private folder, removed with everything in it;
//   - WriteEicarSignatures: a one-line ClamAV body-signature database (.ndb)
//     for the EICAR test string, so the real libclamav detects it;
//   - MakeMailWithAttachment / MakeStoredZip: a MIME mail with a base64
//     attachment, a zip archive (stored, no compression) of one file;
//   - WriteFreshclamStandIn: a scripted freshclam for the update's success
//     path (there is no network);
//   - TResidentScannerStandIn: plays the machine's on-access scanner with
//     inotify: deletes, shortens or leaves files that hold the EICAR string.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

// The EICAR test string (the same 68 bytes as EicarTestData).
extern const std::string_view kTestEicar;

class TTestFolder {
 public:
  // A new empty folder below the temporary folder, named after `label`.
  explicit TTestFolder(std::string_view label);
  ~TTestFolder();
  TTestFolder(const TTestFolder&) = delete;
  TTestFolder& operator=(const TTestFolder&) = delete;
  const std::string& Path() const { return FPath; }
  // Path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string FPath;
};

// Writes `folder`/<fileName> with the line "<virusName>:0:*:<hex of EICAR>";
// libclamav reports the name as "<virusName>.UNOFFICIAL".
void WriteEicarSignatures(const std::string& folder, std::string_view virusName,
                          std::string_view fileName = "mailvane-test.ndb");

// A whole MIME message (CR LF line ends) with a short text part and one
// attachment `fileName` holding `content`, base64-encoded in lines of 76.
std::string MakeMailWithAttachment(std::string_view content, std::string_view fileName,
                                   std::string_view subject = "Test attachment");
// A plain text mail without attachment.
std::string MakeCleanMail(std::string_view subject = "Lunch on Friday");
// Base64 of `bytes`, lines of 76 characters ended by CR LF.
std::string Base64Lines(std::string_view bytes);
// A zip archive holding one file `name` with `content`, stored uncompressed.
std::string MakeStoredZip(std::string_view name, std::string_view content);

// Writes an executable `folder`/freshclam that plays freshclam: it appends
// "start <pid> <arguments>" to `folder`/runs.log when it starts and
// "end <pid>" when it ends, reads --datadir= and --log=, and
// then by the first word of `folder`/mode (default "update"):
//   update  : writes <datadir>/mailvane-update.ndb with an EICAR signature
//             named by `folder`/virusname (default "Mailvane.Updated.EICAR"),
//             creates the folder <datadir>/daily.inc (the signature date),
//             logs "daily.cvd updated (version: 27001, ...)" and exits 0;
//   uptodate: logs "daily.cvd database is up-to-date (...)" and exits 0;
//   fail    : logs two "ERROR: ..." lines and exits 11;
//   nolog   : writes nothing and exits 2;
//   sleep N : sleeps N seconds first, then acts as "update".
// Returns the script's path.
std::string WriteFreshclamStandIn(const std::string& folder);

// Plays an on-access scanner on one folder with inotify: whenever a file is
// closed after writing and holds the EICAR string, it acts on it.
enum TScannerAction { saDelete, saShorten, saLeave };

class TResidentScannerStandIn {
 public:
  TResidentScannerStandIn(const std::string& folder, TScannerAction action);
  ~TResidentScannerStandIn();
  TResidentScannerStandIn(const TResidentScannerStandIn&) = delete;
  TResidentScannerStandIn& operator=(const TResidentScannerStandIn&) = delete;
  // Files it acted on (or, with saLeave, found) so far.
  int Hits() const { return FHits; }

 private:
  void Run();
  std::string FFolder;
  TScannerAction FAction;
  int FInotify = -1;
  int FStopPipe[2] = {-1, -1};
  std::atomic<int> FHits{0};
  std::thread FThread;
};
