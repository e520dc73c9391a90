// Variant conversions.
#include "Variant.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <strings.h>

#include "AsciiText.h"

namespace com {
namespace {

// Raises the type-mismatch error that every failing conversion below ends in; being noreturn lets
// the switch defaults end without a return value.
[[noreturn]] void Mismatch(const char* to) {
  throw EOleError(DISP_E_TYPEMISMATCH, std::string("variant: cannot convert to ") + to);
}

// Accepts only a whole decimal integer, with spaces (not tabs) trimmed from both ends: " 42 "
// gives 42, while "", "   ", "4x" and text out of int64 range fail, because from_chars must
// succeed, consume all of the trimmed text, and that text must not be empty.
bool ParseInt64(const std::string& text, int64_t& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

// Maps the alternative index of FValue to the automation type number; the indices follow the order
// of the std::variant in the header (0 empty through 8 interface), so this switch and the ones
// below depend on that order. An interface slot holding a null pointer reports varEmpty.
TVarType TVariant::VarType() const {
  switch (FValue.index()) {
    case 0: return varEmpty;
    case 1: return varNull;
    case 2: return varBoolean;
    case 3: return varInteger;
    case 4: return varInt64;
    case 5: return varDouble;
    case 6: return varString;
    case 7: return varDate;
    default: return std::get<TComPtr<IUnknown>>(FValue) ? varUnknown : varEmpty;
  }
}

bool TVariant::AsBool() const {
  if (auto* b = std::get_if<bool>(&FValue)) return *b;
  if (auto* s = std::get_if<std::string>(&FValue)) {
    if (ascii::EqualsNoCase(*s, "true")) return true;
    if (ascii::EqualsNoCase(*s, "false")) return false;
  }
  // Numbers and numeric text go through AsInt64, so non-zero is true, and empty or null throw
  // there.
  return AsInt64() != 0;
}

int64_t TVariant::AsInt64() const {
  switch (FValue.index()) {
    // True converts to -1, automation's Boolean value.
    case 2: return std::get<bool>(FValue) ? -1 : 0;
    case 3: return std::get<int32_t>(FValue);
    case 4: return std::get<int64_t>(FValue);
    case 5: {
      const double d = std::get<double>(FValue);
      // The ±9.2e18 bound keeps llround within int64 (whose limit is about 9.22e18); NaN and
      // infinities are refused as well.
      if (!std::isfinite(d) || d > 9.2e18 || d < -9.2e18) Mismatch("integer");
      // llround rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3.
      return static_cast<int64_t>(std::llround(d));
    }
    case 6: {
      int64_t v = 0;
      if (!ParseInt64(std::get<std::string>(FValue), v)) Mismatch("integer");
      return v;
    }
    default: Mismatch("integer");
  }
}

int32_t TVariant::AsInt() const {
  const int64_t v = AsInt64();
  // Narrows through AsInt64, so 1 << 40 (1099511627776) parses but then throws here.
  if (v < INT32_MIN || v > INT32_MAX) Mismatch("32-bit integer");
  return static_cast<int32_t>(v);
}

double TVariant::AsDouble() const {
  if (auto* d = std::get_if<double>(&FValue)) return *d;
  if (auto* s = std::get_if<std::string>(&FValue)) {
    double v = 0;
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
    // Unlike integer text, this text is not trimmed, so " 0.25" fails.
    if (ec != std::errc() || p != s->data() + s->size() || s->empty()) Mismatch("double");
    return v;
  }
  // Every other kind goes through AsInt64, so true gives -1.0 and empty or null throw.
  return static_cast<double>(AsInt64());
}

std::string TVariant::AsString() const {
  switch (FValue.index()) {
    case 0:
    case 1: return {};
    case 2: return std::get<bool>(FValue) ? "True" : "False";
    case 3: return std::to_string(std::get<int32_t>(FValue));
    case 4: return std::to_string(std::get<int64_t>(FValue));
    case 5: {
      char text[32];
      // %.15g prints at most 15 significant digits, so 2.5 gives "2.5"; 32 bytes hold the longest
      // form, such as "-1.23456789012345e-308".
      std::snprintf(text, sizeof text, "%.15g", std::get<double>(FValue));
      return text;
    }
    case 6: return std::get<std::string>(FValue);
    default: Mismatch("string");
  }
}

TVariantDate TVariant::AsDate() const {
  if (auto* d = std::get_if<TVariantDate>(&FValue)) return *d;
  Mismatch("date");
}

// Returns a null pointer instead of throwing when no interface is held.
TComPtr<IUnknown> TVariant::AsUnknown() const {
  if (auto* p = std::get_if<TComPtr<IUnknown>>(&FValue)) return *p;
  return {};
}

}  // namespace com
