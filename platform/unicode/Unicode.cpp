// Text encodings: UTF-8 and UTF-16LE conversions.
#include "Unicode.h"

namespace platform {

// Decodes one UTF-8 sequence at `pos`; an invalid byte yields U+FFFD and
// advances by one.
char32_t DecodeUtf8(std::string_view text, size_t& pos) {
  // Bytes are read as unsigned char so values of 0x80 and above do not sign-extend and break the
  // mask tests below.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char first = byte(pos);
  if (first < 0x80) {
    ++pos;
    return first;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  // The lead byte gives the count of continuation bytes and its payload bits; 10xxxxxx and
  // 11111xxx lead bytes fall to the else branch.
  if ((first & 0xE0) == 0xC0) {
    extra = 1, cp = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    extra = 2, cp = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    extra = 3, cp = first & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    // A truncated or broken sequence gives U+FFFD and advances by one byte only, so decoding
    // resumes at the next byte, which may start a valid sequence.
    if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // The minimum rejects overlong forms. For example, C0 80 decodes to 0, below 0x80, so it yields
  // U+FFFD.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += extra + 1;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Two-byte form; for example, U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t size, bool stopAtNull) {
  std::string out;
  // Integer division drops an odd last byte.
  size_t units = size / 2;
  const auto unit = [&](size_t i) { return static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c == 0 && stopAtNull) break;
    // A high surrogate is combined only when a low one follows. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and i skips the second unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone high or low surrogate becomes U+FFFD.
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUtf16Le(std::string_view text, bool addNull) {
  std::vector<uint8_t> out;
  // Each input byte yields at most two output bytes, and the extra two hold the null.
  out.reserve(text.size() * 2 + 2);
  const auto put = [&](char16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = DecodeUtf8(text, pos);
    // The split reverses the pairing: 0x1F600 - 0x10000 = 0xF600, so the high unit is 0xD800 +
    // 0x3D and the low unit is 0xDC00 + 0x200.
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (c >> 10)));
      put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<char16_t>(c));
    }
  }
  if (addNull) put(0);
  return out;
}

size_t Utf16Length(std::string_view text) {
  size_t units = 0;
  // Counts exactly as Utf8ToUtf16Le encodes, so twice this count equals the byte size of
  // Utf8ToUtf16Le(text, false).
  for (size_t pos = 0; pos < text.size();) units += DecodeUtf8(text, pos) >= 0x10000 ? 2 : 1;
  return units;
}

std::string Utf16LeToUtf8(std::string_view bytes, bool stopAtNull) {
  return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), stopAtNull);
}

std::string Utf8ToUtf16LeBytes(std::string_view text) {
  // Built without the terminating null, then copied byte for byte into a string.
  const std::vector<uint8_t> units = Utf8ToUtf16Le(text, false);
  return std::string(units.begin(), units.end());
}

}  // namespace platform
