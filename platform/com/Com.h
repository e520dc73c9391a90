// The parts of COM that the mail-client object models and the add-in use,
// as small C++ types of our own.
//
// - TGUID: interface and class identifiers, written and parsed in the usual
//   "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" form.
// - IUnknown: the reference-counted base interface with QueryInterface; an
//   interface (or a concrete class that is asked for by identity) declares
//   its identifier as `static constexpr TGUID IID`.
// - TComPtr<T>: an owning smart pointer that adds and releases references;
//   QueryInterface<U>() asks the object for another interface.
// - TComObject<Interfaces...>: the reference count and QueryInterface for a
//   class that implements the listed interfaces. Objects start with one
//   reference held by the TComPtr that MakeComObject returns.
// - HRESULT codes and EOleError, the exception that carries one.
//
// Reference counts are atomic: an object may be shared between threads.
// Everything else about an object's thread safety is its own contract.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace com {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
// MAPI: the object asked for does not exist (an unknown entry ID).
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
// MAPI: the call is not supported (for example a table query we do not answer).
inline constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The symbolic name of a code above ("E_UNEXPECTED"), or "0x8xxxxxxx".
std::string HResultName(HRESULT hr);

// An error reported by an object: the HRESULT and a text naming the subject
// and the reason.
class EOleError : public std::runtime_error {
 public:
  EOleError(HRESULT code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  HRESULT Code() const noexcept { return FCode; }

 private:
  HRESULT FCode;
};

// Raises EOleError(hr, what + ": " + HResultName(hr)) when hr is a failure.
void OleCheck(HRESULT hr, std::string_view what);

struct TGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, hex
  // digits in any case). Used in constant expressions; a malformed text
  // makes the constant expression ill-formed, and TryParse answers false.
  static constexpr TGUID Parse(std::string_view text) {
    TGUID g;
    if (!Fill(text, g)) throw std::invalid_argument("malformed GUID");
    return g;
  }
  static bool TryParse(std::string_view text, TGUID& guid) { return Fill(text, guid); }
  // Upper-case text with braces.
  std::string ToString() const;

  friend constexpr bool operator==(const TGUID& a, const TGUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }

 private:
  static constexpr int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  static constexpr bool Fill(std::string_view t, TGUID& g) {
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    uint8_t bytes[16] = {};
    int n = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '-') continue;
      const int hi = Hex(t[i]);
      const int lo = i + 1 < t.size() ? Hex(t[i + 1]) : -1;
      if (hi < 0 || lo < 0) return false;
      bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
      ++i;
    }
    if (n != 16) return false;
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
    return true;
  }
};

// The base interface. Objects are destroyed when the last reference goes;
// never delete one directly.
class IUnknown {
 public:
  static constexpr TGUID IID = TGUID::Parse("{00000000-0000-0000-C000-000000000046}");
  // Sets *out to the object's interface `iid` with a reference added and
  // answers S_OK, or sets *out to null and answers E_NOINTERFACE.
  virtual HRESULT QueryInterface(const TGUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// An owning reference to an interface T (IUnknown or derived).
template <class T>
class TComPtr {
 public:
  TComPtr() = default;
  TComPtr(std::nullptr_t) {}
  // Takes a new reference on p.
  explicit TComPtr(T* p) : FPtr(p) {
    if (FPtr) FPtr->AddRef();
  }
  TComPtr(const TComPtr& o) : TComPtr(o.FPtr) {}
  TComPtr(TComPtr&& o) noexcept : FPtr(std::exchange(o.FPtr, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  TComPtr(const TComPtr<U>& o) : TComPtr(static_cast<T*>(o.Get())) {}
  ~TComPtr() { Reset(); }
  TComPtr& operator=(TComPtr o) noexcept {
    std::swap(FPtr, o.FPtr);
    return *this;
  }

  // Adopts a pointer whose reference the caller already holds.
  static TComPtr Attach(T* p) {
    TComPtr r;
    r.FPtr = p;
    return r;
  }
  void Reset() {
    if (FPtr) std::exchange(FPtr, nullptr)->Release();
  }
  T* Get() const { return FPtr; }
  T* operator->() const { return FPtr; }
  T& operator*() const { return *FPtr; }
  explicit operator bool() const { return FPtr != nullptr; }

  // The object's interface U, or null when it does not answer U::IID.
  template <class U>
  TComPtr<U> QueryInterface() const {
    if (!FPtr) return {};
    void* out = nullptr;
    if (FAILED(FPtr->QueryInterface(U::IID, &out)) || !out) return {};
    return TComPtr<U>::Attach(static_cast<U*>(out));
  }
  // The same, but a missing interface raises EOleError(E_NOINTERFACE).
  template <class U>
  TComPtr<U> As(std::string_view what) const {
    auto r = QueryInterface<U>();
    if (!r) throw EOleError(FPtr ? E_NOINTERFACE : E_POINTER, std::string(what) + ": interface not supported");
    return r;
  }

  friend bool operator==(const TComPtr& a, const TComPtr& b) { return a.FPtr == b.FPtr; }

 private:
  T* FPtr = nullptr;
};

// True when a and b are the same object (compared by their IUnknown).
bool IsSameObject(IUnknown* a, IUnknown* b);

namespace detail {
template <class Self, class First, class... Rest>
bool FindInterface(Self* self, const TGUID& iid, void** out) {
  if (iid == First::IID) {
    *out = static_cast<First*>(self);
    return true;
  }
  if constexpr (sizeof...(Rest) > 0) return FindInterface<Self, Rest...>(self, iid, out);
  return false;
}
template <class First, class... Rest>
struct TFirst {
  using Type = First;
};
}  // namespace detail

// Reference count and QueryInterface for a class implementing `Interfaces`.
// IUnknown's identity is the first interface. An interface is also found
// through its bases only when it is listed itself.
template <class... Interfaces>
class TComObject : public Interfaces... {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IUnknown::IID) {
      *out = static_cast<IUnknown*>(static_cast<typename detail::TFirst<Interfaces...>::Type*>(this));
    } else if (!detail::FindInterface<TComObject, Interfaces...>(this, iid, out)) {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  TComObject() = default;
  ~TComObject() override = default;

 private:
  std::atomic<uint32_t> FRefCount{0};
};

// Reference count and QueryInterface for a hierarchy of concrete classes
// that callers ask for by identity (an object model's item kinds): each
// class declares `static constexpr TGUID IID` and overrides FindInterface,
// answering its own IID with `static_cast<Class*>(this)` and passing every
// other IID to its base class.
class TComClass : public IUnknown {
 public:
  HRESULT QueryInterface(const TGUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IUnknown::IID ? static_cast<IUnknown*>(this) : FindInterface(iid);
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return FRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  TComClass() = default;
  ~TComClass() override = default;
  // The object's interface `iid` without a reference added, or null.
  virtual void* FindInterface(const TGUID& iid) { (void)iid; return nullptr; }

 private:
  std::atomic<uint32_t> FRefCount{0};
};

// Creates a T (a TComObject or TComClass descendant) and answers the first reference.
template <class T, class... Args>
TComPtr<T> MakeComObject(Args&&... args) {
  return TComPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace com
