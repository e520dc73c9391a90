// TVariant: the variant value that crosses automation interfaces: empty,
// null, Boolean, 32- and 64-bit integers, double, string (UTF-8), date and
// interface reference. Conversions follow automation's rules where callers
// rely on them (a number as text, text "True"/"False"); a conversion that has
// no sensible answer raises EOleError(DISP_E_TYPEMISMATCH).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "Com.h"

namespace com {

// The kinds a variant holds, with the automation type numbers.
enum TVarType : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varInteger = 3,  // 32-bit
  varDouble = 5,
  varDate = 7,
  varString = 8,
  varBoolean = 11,
  varUnknown = 13,
  varInt64 = 20,
};

using TVariantDate = std::chrono::system_clock::time_point;

class TVariant {
 public:
  struct TNull {
    friend bool operator==(TNull, TNull) { return true; }
  };

  TVariant() = default;
  TVariant(TNull) : FValue(TNull{}) {}
  TVariant(bool v) : FValue(v) {}
  TVariant(int32_t v) : FValue(v) {}
  TVariant(int64_t v) : FValue(v) {}
  TVariant(double v) : FValue(v) {}
  TVariant(std::string v) : FValue(std::move(v)) {}
  TVariant(const char* v) : FValue(std::string(v)) {}
  TVariant(TVariantDate v) : FValue(v) {}
  // Holds a reference to the object's IUnknown (a null pointer gives empty).
  template <class T>
  TVariant(const TComPtr<T>& p) {
    if (p) FValue = p.template QueryInterface<IUnknown>();
  }

  static TVariant Null() { return TVariant(TNull{}); }

  TVarType VarType() const;
  bool IsEmpty() const { return FValue.index() == 0; }
  bool IsNull() const { return std::holds_alternative<TNull>(FValue); }
  // Empty, null, or an interface slot without an object: "no value" to callers
  // that test for a missing command bar or folder.
  bool IsEmptyOrNull() const { return IsEmpty() || IsNull(); }

  // Conversions. AsBool: Boolean, a number (non-zero is true) or the text
  // "True"/"False"/a number. AsInt/AsInt64/AsDouble: numbers, Boolean (-1/0),
  // numeric text. AsString: text as it is, numbers in decimal, Boolean as
  // "True"/"False", null and empty as "". AsDate: a date only.
  // Everything else raises EOleError(DISP_E_TYPEMISMATCH).
  bool AsBool() const;
  int32_t AsInt() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  std::string AsString() const;
  TVariantDate AsDate() const;
  // The held object (null when the variant holds no interface).
  TComPtr<IUnknown> AsUnknown() const;
  // The held object's interface T, or null when it holds none or does not
  // answer T.
  template <class T>
  TComPtr<T> AsInterface() const {
    return AsUnknown().template QueryInterface<T>();
  }

  friend bool operator==(const TVariant& a, const TVariant& b) { return a.FValue == b.FValue; }

 private:
  std::variant<std::monostate, TNull, bool, int32_t, int64_t, double, std::string, TVariantDate, TComPtr<IUnknown>>
      FValue;
};

}  // namespace com
