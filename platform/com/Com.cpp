// HRESULT names, GUID text and object identity.
#include "Com.h"

#include <cstdio>

namespace com {

std::string HResultName(HRESULT hr) {
  // Only the codes declared in Com.h get a symbolic name; every other value falls through to hex
  // text.
  switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_ABORT: return "E_ABORT";
    case E_FAIL: return "E_FAIL";
    case E_UNEXPECTED: return "E_UNEXPECTED";
    case E_ACCESSDENIED: return "E_ACCESSDENIED";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_INVALIDARG: return "E_INVALIDARG";
    case DISP_E_MEMBERNOTFOUND: return "DISP_E_MEMBERNOTFOUND";
    case DISP_E_TYPEMISMATCH: return "DISP_E_TYPEMISMATCH";
    case DISP_E_BADINDEX: return "DISP_E_BADINDEX";
    case CLASS_E_NOAGGREGATION: return "CLASS_E_NOAGGREGATION";
    case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
    case MAPI_E_NOT_FOUND: return "MAPI_E_NOT_FOUND";
    case MAPI_E_NO_SUPPORT: return "MAPI_E_NO_SUPPORT";
    default: break;
  }
  char text[16];
  // The cast to unsigned prints a failure code as eight hex digits instead of a negative number.
  // Sixteen bytes hold the ten characters and the terminator.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

void OleCheck(HRESULT hr, std::string_view what) {
  // Only failure codes throw; S_FALSE and other success codes pass through silently.
  if (FAILED(hr)) throw EOleError(hr, std::string(what) + ": " + HResultName(hr));
}

std::string TGUID::ToString() const {
  char text[40];
  // Forty bytes hold the 38 characters (braces, 32 hex digits and four dashes) plus the
  // terminator. Data4 is printed as two bytes, then six.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Data1, Data2, Data3,
                Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
  return text;
}

bool IsSameObject(IUnknown* a, IUnknown* b) {
  // Two nulls count as the same object; one null never matches anything.
  if (!a || !b) return a == b;
  void* ua = nullptr;
  void* ub = nullptr;
  // Different interface pointers of one object can differ, so identity is decided by the IUnknown
  // pointer each object answers. The references that QueryInterface added are released before
  // returning.
  a->QueryInterface(IUnknown::IID, &ua);
  b->QueryInterface(IUnknown::IID, &ub);
  const bool same = ua && ua == ub;
  if (ua) static_cast<IUnknown*>(ua)->Release();
  if (ub) static_cast<IUnknown*>(ub)->Release();
  return same;
}

}  // namespace com
