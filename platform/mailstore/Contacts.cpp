// Contacts from a vCard folder (vdir): names, up to three e-mail addresses and their types.
#include "MailStore.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AsciiText.h"

namespace platform {

namespace {

// Strips spaces, tabs, CR and LF from both ends; a string of only these gives an empty string.
std::string Trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// O_NOFOLLOW refuses a symbolic link. A read error ends the loop quietly, keeping what was read so
// far. Appending stops once 16 MiB are held, so the result exceeds that by less than one 8192-byte
// buffer.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  ssize_t n;
  // A contact file larger than this is not an address card.
  while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() < (16u << 20)) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// vCard text escapes: "\n", "\,", "\;", "\\".
std::string Unescape(std::string_view v) {
  // A backslash followed by n or N gives a newline, and any other escaped character is kept as
  // itself, so "\," gives ",". A lone backslash at the very end is kept.
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out += (n == 'n' || n == 'N') ? '\n' : n;
    } else {
      out += v[i];
    }
  }
  return out;
}

// "=XX" with two hex digits gives that byte, so "=C3=A9" gives the bytes 0xC3 0xA9; an '=' without
// two hex digits after it is kept as it is.
std::string DecodeQuotedPrintable(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '=' && i + 2 < v.size() + 0 && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Logical lines: folded lines joined, quoted-printable soft breaks joined.
std::vector<std::string> UnfoldLines(const std::string& text) {
  // Splits at LF and drops a trailing CR. A line starting with a space or tab continues the
  // previous line without that first character. A line that follows one ending in '=' that
  // mentions quoted-printable is joined to it with the '=' removed, so
  // "NOTE;ENCODING=QUOTED-PRINTABLE:ab=" followed by "cd" gives "...:abcd". A leading continuation
  // line with nothing before it stays a line of its own.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line.substr(1);
      continue;
    }
    if (!lines.empty() && !lines.back().empty() && lines.back().back() == '=' &&
        ascii::LowerCase(lines.back()).find("quoted-printable") != std::string::npos) {
      lines.back().pop_back();
      lines.back() += line;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

struct TProperty {
  std::string Name;                 // upper case, group removed
  std::vector<std::string> Params;  // lower case "key=value" or bare values
  std::string Value;
};

// For example, 'item1.EMAIL;TYPE="work":a@b' gives Name "EMAIL", Params {"type=work"} and Value
// "a@b". Parameters are lower-cased with their quotes removed, and empty ones are dropped. A line
// with no unquoted colon, or one that starts with a colon, is not a property.
std::optional<TProperty> ParseProperty(const std::string& line) {
  // The value starts after the first colon that is not inside a quoted parameter.
  bool quoted = false;
  size_t colon = std::string::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  TProperty p;
  std::string head = line.substr(0, colon);
  p.Value = line.substr(colon + 1);
  size_t semi = head.find(';');
  std::string name = head.substr(0, semi);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name = name.substr(dot + 1);
  p.Name = ascii::UpperCase(name);
  while (semi != std::string::npos) {
    size_t next = head.find(';', semi + 1);
    std::string param = ascii::LowerCase(head.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1));
    param.erase(std::remove(param.begin(), param.end(), '"'), param.end());
    if (!param.empty()) p.Params.push_back(param);
    semi = next;
  }
  return p;
}

// N is used only when no FN gave a display name: "Doe;John;;;" gives "John Doe", and "Doe" alone
// gives "Doe" because Trim removes the leading space. The contact is moved into out, so c must not
// be used afterwards.
void FinishContact(TContact& c, std::vector<TContact>& out, const std::string& n) {
  if (c.DisplayName.empty() && !n.empty()) {
    // N is "family;given;additional;prefix;suffix".
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
      size_t semi = n.find(';', pos);
      parts.push_back(n.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
    std::string given = parts.size() > 1 ? Unescape(parts[1]) : "";
    std::string family = Unescape(parts[0]);
    c.DisplayName = Trim(given + " " + family);
  }
  out.push_back(std::move(c));
}

// Every card in the file becomes one contact, and every contact records this file's path. The N
// value is held until the card ends, because FN, which takes precedence, may come after it.
void ParseCards(const std::string& fileName, const std::string& text, std::vector<TContact>& out) {
  std::optional<TContact> current;
  std::string n;
  for (const std::string& line : UnfoldLines(text)) {
    std::optional<TProperty> p = ParseProperty(line);
    if (!p) continue;  // a broken line
    std::string value = p->Value;
    // A BEGIN inside an open card first finishes the open card, so two cards without END between
    // them are both kept.
    if (p->Name == "BEGIN" && ascii::LowerCase(Trim(value)) == "vcard") {
      if (current) FinishContact(*current, out, n);  // a card without END
      current = TContact{};
      current->FileName = fileName;
      n.clear();
      continue;
    }
    // Properties outside a card are ignored.
    if (!current) continue;
    if (p->Name == "END") {
      FinishContact(*current, out, n);
      current.reset();
      continue;
    }
    // Both the vCard 2.1 bare QUOTED-PRINTABLE parameter and ENCODING=QUOTED-PRINTABLE trigger
    // decoding.
    bool qp = std::find(p->Params.begin(), p->Params.end(), "encoding=quoted-printable") != p->Params.end() ||
              std::find(p->Params.begin(), p->Params.end(), "quoted-printable") != p->Params.end();
    if (qp) value = DecodeQuotedPrintable(value);
    if (p->Name == "FN") {
      current->DisplayName = Trim(Unescape(value));
    } else if (p->Name == "N") {
      n = value;
    } else if ((p->Name == "KIND" || p->Name == "X-ADDRESSBOOKSERVER-KIND") && ascii::LowerCase(Trim(value)) == "group") {
      current->IsGroup = true;
    } else if (p->Name == "EMAIL" && current->Addresses.size() < 3) {
      TContactAddress address;
      address.Address = Trim(Unescape(value));
      // The "mailto:" prefix is removed only when it is in lower case.
      if (address.Address.rfind("mailto:", 0) == 0) address.Address = address.Address.substr(7);
      if (address.Address.empty()) continue;
      address.AddressType = "SMTP";
      // An address starting with "/o=" in any case, or one with an x-addrtype=ex or
      // x-mailvane-addrtype=ex parameter, is typed "EX"; every other address is "SMTP".
      if (ascii::LowerCase(address.Address).rfind("/o=", 0) == 0) address.AddressType = "EX";
      std::string kinds;
      for (const std::string& param : p->Params) {
        if (param == "x-addrtype=ex" || param == "x-mailvane-addrtype=ex") address.AddressType = "EX";
        // "type=work" gives "work", a bare "internet" gives "internet", and any other key=value
        // pair gives nothing, so the params {"type=work", "pref=1", "internet"} give Kind
        // "work,internet".
        std::string v = param.rfind("type=", 0) == 0 ? param.substr(5) : param.find('=') == std::string::npos ? param : "";
        if (v.empty() || v == "quoted-printable") continue;
        kinds += (kinds.empty() ? "" : ",") + v;
      }
      address.Kind = kinds;
      current->Addresses.push_back(std::move(address));
    }
  }
  // A card still open at the end of the file is kept.
  if (current) FinishContact(*current, out, n);
}

}  // namespace

// A missing or unreadable folder gives no contacts. Only names longer than four characters that
// end in ".vcf" (in any case) and do not start with a dot are read, in sorted order so the result
// is stable. Links and other non-regular files are skipped by lstat, and a file that cannot be
// opened is skipped.
std::vector<TContact> ReadContacts(const std::string& vdirPath) {
  std::vector<TContact> out;
  DIR* dir = opendir(vdirPath.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 4 && ascii::LowerCase(name.substr(name.size() - 4)) == ".vcf" && name[0] != '.') names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = vdirPath + "/" + name;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::optional<std::string> text = ReadSmallFile(path);
    if (text) ParseCards(path, *text, out);
  }
  return out;
}

}  // namespace platform
