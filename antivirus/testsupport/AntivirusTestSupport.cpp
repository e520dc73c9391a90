// Test support for the virus checks.
#include "AntivirusTestSupport.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

const std::string_view kTestEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

uint32_t Crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

// Picks a random name below the temporary folder and retries up to 100 times, because
// create_directory reports false when the name already exists; only a folder it created itself is
// kept, otherwise it throws.
TTestFolder::TTestFolder(std::string_view label) {
  std::random_device random;
  fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / ("mailvane-av-" + std::string(label) + "-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      FPath = candidate.string();
      return;
    }
  }
  throw std::runtime_error("cannot create a test folder");
}

// Every step uses the error_code overloads, so a folder already gone or unreadable is skipped
// rather than raising from the destructor.
TTestFolder::~TTestFolder() {
  std::error_code error;
  // Give back rights the tests took away, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(FPath, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    // Symlinked folders are left alone so that adding rights never follows a link out of the test
    // folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The top folder is opened up separately, since the walk above stops at once if it cannot read
  // it.
  fs::permissions(FPath, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(FPath, error);
}

// Plain concatenation with no checks: File("a/b/c") names a nested path but creates nothing.
std::string TTestFolder::File(std::string_view name) const { return FPath + "/" + std::string(name); }

// Each byte becomes two lowercase hex digits, high nibble first, the body form a ClamAV .ndb line
// expects.
void WriteEicarSignatures(const std::string& folder, std::string_view virusName, std::string_view fileName) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : kTestEicar) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  WriteAll(folder + "/" + std::string(fileName), std::string(virusName) + ":0:*:" + hex + "\n");
}

// Takes three input bytes per step; a missing second or third byte becomes '='. For example "ab"
// gives n = 0x616200 and the output "YWI=". Each step adds four characters, so a line breaks after
// 19 steps, that is 57 input bytes. Empty input gives an empty string.
std::string Base64Lines(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    line += kAlphabet[(n >> 18) & 63];
    line += kAlphabet[(n >> 12) & 63];
    line += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

// The subject and file name go into the headers exactly as given. The boundary is fixed, and it
// cannot clash with the body because the attachment is base64.
std::string MakeMailWithAttachment(std::string_view content, std::string_view fileName, std::string_view subject) {
  std::string mail;
  mail += "From: Sender <sender@example.org>\r\n";
  mail += "To: user@example.org\r\n";
  mail += "Subject: " + std::string(subject) + "\r\n";
  mail += "Date: Mon, 09 Dec 2024 10:00:00 +0100\r\n";
  mail += "Message-ID: <attachment-test@example.org>\r\n";
  mail += "MIME-Version: 1.0\r\n";
  mail += "Content-Type: multipart/mixed; boundary=\"=_mailvane_boundary\"\r\n\r\n";
  mail += "This is a multi-part message in MIME format.\r\n\r\n";
  mail += "--=_mailvane_boundary\r\n";
  mail += "Content-Type: text/plain; charset=us-ascii\r\n\r\n";
  mail += "Please find the file attached.\r\n\r\n";
  mail += "--=_mailvane_boundary\r\n";
  mail += "Content-Type: application/octet-stream; name=\"" + std::string(fileName) + "\"\r\n";
  mail += "Content-Transfer-Encoding: base64\r\n";
  mail += "Content-Disposition: attachment; filename=\"" + std::string(fileName) + "\"\r\n\r\n";
  // Base64Lines already ends with CR LF, so the extra CR LF leaves a blank line before the closing
  // boundary.
  mail += Base64Lines(content);
  mail += "\r\n--=_mailvane_boundary--\r\n";
  return mail;
}

std::string MakeCleanMail(std::string_view subject) {
  return "From: Colleague <colleague@example.org>\r\nTo: user@example.org\r\nSubject: " + std::string(subject) +
         "\r\nDate: Mon, 09 Dec 2024 10:00:00 +0100\r\nMessage-ID: <clean-test@example.org>\r\n\r\n"
         "Shall we meet at noon? The usual place.\r\n";
}

// Method 0 (stored) means the compressed and uncompressed sizes are both the content size. For
// name "a" and 3 bytes of content, the local part is 30 + 1 + 3 = 34 bytes, so centralOffset = 34;
// the central entry is 46 + 1 = 47 bytes, and the end record adds 22, giving 103 in all.
std::string MakeStoredZip(std::string_view name, std::string_view content) {
  const uint32_t crc = Crc32(content);
  const auto size = static_cast<uint32_t>(content.size());
  const auto nameLength = static_cast<uint32_t>(name.size());
  std::string zip;
  Put32(zip, 0x04034b50);  // local file header
  Put16(zip, 10);          // version needed
  Put16(zip, 0);           // flags
  Put16(zip, 0);           // stored
  Put16(zip, 0);           // time
  Put16(zip, 0x21);        // date: 1980-01-01
  Put32(zip, crc);
  Put32(zip, size);
  Put32(zip, size);
  Put16(zip, nameLength);
  Put16(zip, 0);
  zip += name;
  zip += content;
  const auto centralOffset = static_cast<uint32_t>(zip.size());
  Put32(zip, 0x02014b50);  // central directory entry
  Put16(zip, 20);
  Put16(zip, 10);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 0);
  Put16(zip, 0x21);
  Put32(zip, crc);
  Put32(zip, size);
  Put32(zip, size);
  Put16(zip, nameLength);
  Put16(zip, 0);  // extra
  Put16(zip, 0);  // comment
  Put16(zip, 0);  // disk
  Put16(zip, 0);  // internal attributes
  Put32(zip, 0);  // external attributes
  // The single local header starts the archive, so its offset is 0.
  Put32(zip, 0);  // offset of the local header
  zip += name;
  const auto centralSize = static_cast<uint32_t>(zip.size()) - centralOffset;
  Put32(zip, 0x06054b50);  // end of central directory
  Put16(zip, 0);
  Put16(zip, 0);
  // The entry counts on this disk and in total are both 1.
  Put16(zip, 1);
  Put16(zip, 1);
  Put32(zip, centralSize);
  Put32(zip, centralOffset);
  Put16(zip, 0);
  return zip;
}

// The same hex encoding as WriteEicarSignatures is baked into the script, so an "update" run adds
// a signature that detects kTestEicar.
std::string WriteFreshclamStandIn(const std::string& folder) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : kTestEicar) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  const std::string script = folder + "/freshclam";
  std::string text =
      "#!/bin/sh\n"
      "# freshclam stand-in for tests: no network needed.\n"
      "here='" + folder + "'\n"
      "datadir= log=\n"
      "for a in \"$@\"; do\n"
      "  case \"$a\" in\n"
      "    --datadir=*) datadir=${a#--datadir=} ;;\n"
      "    --log=*) log=${a#--log=} ;;\n"
      "  esac\n"
      "done\n"
      "echo \"start $$ $*\" >>\"$here/runs.log\"\n"
      "finish() { echo \"end $$\" >>\"$here/runs.log\"; exit \"$1\"; }\n"
      "mode=update; [ -f \"$here/mode\" ] && read -r mode arg <\"$here/mode\"\n"
      "name=Mailvane.Updated.EICAR; [ -f \"$here/virusname\" ] && read -r name <\"$here/virusname\"\n"
      "if [ \"$mode\" = sleep ]; then sleep \"$arg\"; mode=update; fi\n"
      "case \"$mode\" in\n"
      "  update)\n"
      "    echo \"$name:0:*:" + hex + "\" >\"$datadir/mailvane-update.ndb\"\n"
      "    mkdir -p \"$datadir/daily.inc\"; touch \"$datadir/daily.inc\"\n"
      "    printf '%s\\n' '--------------------------------------' 'ClamAV update process started' "
      "'daily.cvd updated (version: 27001, sigs: 1, f-level: 90, builder: mailvane)' "
      "'main.cvd database is up-to-date (version: 62, sigs: 1, f-level: 90, builder: mailvane)' >>\"$log\"\n"
      "    finish 0 ;;\n"
      "  uptodate)\n"
      "    printf '%s\\n' 'daily.cvd database is up-to-date (version: 27001, sigs: 1, f-level: 90, builder: "
      "mailvane)' >>\"$log\"\n"
      "    finish 0 ;;\n"
      "  fail)\n"
      "    printf '%s\\n' 'WARNING: Can'\"'\"'t query current.cvd.clamav.net' 'ERROR: Update failed for database: "
      "daily' 'ERROR: Update failed for database: daily' 'ERROR: Update failed.' >>\"$log\"\n"
      "    finish 11 ;;\n"
      "  nolog) finish 2 ;;\n"
      "esac\n"
      "finish 1\n";
  // Any mode word the script does not know falls through its case to the final "finish 1", which
  // logs "end" and exits 1.
  WriteAll(script, text);
  // This replaces all permission bits, leaving owner rwx and group r-x. Execute rights are needed
  // because the script is run directly through its #! line.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return script;
}

// inotify and the stop pipe are set up before the thread starts, so Run never sees an unset
// descriptor. IN_NONBLOCK keeps the read in Run from blocking if poll wakes with nothing to read.
TResidentScannerStandIn::TResidentScannerStandIn(const std::string& folder, TScannerAction action)
    : FFolder(folder), FAction(action) {
  FInotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (FInotify < 0 || ::pipe(FStopPipe) != 0) throw std::runtime_error("inotify or pipe failed");
  // IN_CLOSE_WRITE fires only after a writer closes the file, so Run reads the finished content
  // rather than a partly written file.
  if (::inotify_add_watch(FInotify, folder.c_str(), IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("cannot watch " + folder);
  FThread = std::thread([this] { Run(); });
}

// The byte in the pipe wakes the poll in Run. The join comes before the closes, so the thread
// never polls a closed descriptor.
TResidentScannerStandIn::~TResidentScannerStandIn() {
  char stop = 1;
  ssize_t ignored = ::write(FStopPipe[1], &stop, 1);
  (void)ignored;
  if (FThread.joinable()) FThread.join();
  ::close(FInotify);
  ::close(FStopPipe[0]);
  ::close(FStopPipe[1]);
}

// poll waits without a timeout; a failed poll, such as one interrupted by a signal, just retries.
// The stop pipe is checked before reading, so events still queued at shutdown are dropped.
void TResidentScannerStandIn::Run() {
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{FInotify, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(FInotify, buffer, sizeof buffer);
    // Each record is the fixed header plus len bytes of padded name. Records with len 0 concern
    // the watched folder itself and carry no file name.
    for (ssize_t offset = 0; n > 0 && offset < n;) {
      auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string path = FFolder + "/" + event->name;
      // A file removed before this point reads as empty and is skipped. The "cleaned" text that
      // saShorten writes fires IN_CLOSE_WRITE again, but it no longer holds the string, so it is
      // not counted twice.
      if (ReadAll(path).find(kTestEicar) == std::string::npos) continue;
      // Counted for every action, including saLeave, before the file is touched.
      ++FHits;
      std::error_code error;
      if (FAction == saDelete) fs::remove(path, error);
      if (FAction == saShorten) WriteAll(path, "cleaned");
    }
  }
}
