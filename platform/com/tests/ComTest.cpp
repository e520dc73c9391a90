// Tests of the COM stand-in: identifiers, reference counts, QueryInterface,
// variants and event sinks.
#include "Com.h"
#include "EventSink.h"
#include "Variant.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace com;

namespace {

// Each test interface carries its own IID constant, which QueryInterface compares; IFlyer is never
// implemented and serves as the interface an object does not answer.
class IAnimal : public IUnknown {
 public:
  static constexpr TGUID IID = TGUID::Parse("{11111111-2222-3333-4444-555555555555}");
  virtual std::string Name() = 0;
};
class ISwimmer : public IUnknown {
 public:
  static constexpr TGUID IID = TGUID::Parse("{AAAAAAAA-2222-3333-4444-555555555555}");
  virtual int Depth() = 0;
};
class IFlyer : public IUnknown {
 public:
  static constexpr TGUID IID = TGUID::Parse("{BBBBBBBB-2222-3333-4444-555555555555}");
};

// Implements IAnimal and ISwimmer through TComObject; the destructor increments the caller's
// counter, so tests can see exactly when the last reference went away.
class TDuck : public TComObject<IAnimal, ISwimmer> {
 public:
  explicit TDuck(int* destroyed) : FDestroyed(destroyed) {}
  ~TDuck() override { ++*FDestroyed; }
  std::string Name() override { return "duck"; }
  int Depth() override { return 2; }

 private:
  int* FDestroyed;
};

// Parse accepts lowercase digits, and ToString prints uppercase inside braces; TryParse also
// accepts text without braces and rejects empty text, one digit too few, a non-hex digit and a
// wrong separator.
TEST(GuidTest, ParsesAndFormats) {
  constexpr TGUID g = TGUID::Parse("{a538ca07-056d-4137-bfce-007ad5b5c5ea}");
  EXPECT_EQ(g.ToString(), "{A538CA07-056D-4137-BFCE-007AD5B5C5EA}");
  EXPECT_EQ(g.Data1, 0xA538CA07u);
  EXPECT_EQ(g.Data4[7], 0xEA);
  TGUID h;
  EXPECT_TRUE(TGUID::TryParse("A538CA07-056D-4137-BFCE-007AD5B5C5EA", h));
  EXPECT_EQ(g, h);
  for (const char* bad : {"", "{A538CA07-056D-4137-BFCE-007AD5B5C5E}", "{A538CA07-056D-4137-BFCE-007AD5B5C5EG}",
                          "{A538CA07_056D-4137-BFCE-007AD5B5C5EA}"}) {
    EXPECT_FALSE(TGUID::TryParse(bad, h)) << bad;
  }
}

TEST(ComObjectTest, QueryInterfaceAndLifetime) {
  int destroyed = 0;
  {
    TComPtr<TDuck> duck = MakeComObject<TDuck>(&destroyed);
    TComPtr<IUnknown> unk = duck.QueryInterface<IUnknown>();
    ASSERT_TRUE(unk);
    auto animal = unk.QueryInterface<IAnimal>();
    auto swimmer = unk.QueryInterface<ISwimmer>();
    ASSERT_TRUE(animal && swimmer);
    EXPECT_EQ(animal->Name(), "duck");
    EXPECT_EQ(swimmer->Depth(), 2);
    EXPECT_FALSE(unk.QueryInterface<IFlyer>());
    // As throws EOleError in the case where QueryInterface only returns null.
    EXPECT_THROW(unk.As<IFlyer>("duck"), EOleError);
    // Identity is one IUnknown, whichever interface is asked.
    EXPECT_TRUE(IsSameObject(animal.Get(), swimmer.Get()));
    // Preset to non-null to show that a failing QueryInterface clears the output pointer.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(unk->QueryInterface(IFlyer::IID, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(destroyed, 0);
  }
  // Leaving the block releases every TComPtr, so the object is destroyed exactly once.
  EXPECT_EQ(destroyed, 1);
}

// Four threads each make 20000 reference copies; the count must be updated atomically for the
// object to stay alive until the last release and to be destroyed once.
TEST(ComObjectTest, SharedBetweenThreadsIsDestroyedOnce) {
  int destroyed = 0;
  {
    auto duck = MakeComObject<TDuck>(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([duck] {
        for (int i = 0; i < 10000; ++i) {
          TComPtr<IAnimal> a = duck.QueryInterface<IAnimal>();
          TComPtr<IAnimal> b = a;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

// TShape answers its own IID and passes every other IID to TComClass; TSquare chains to TShape in
// the same way, so a square answers both identities.
class TShape : public TComClass {
 public:
  static constexpr TGUID IID = TGUID::Parse("{CCCCCCCC-2222-3333-4444-555555555555}");
 protected:
  void* FindInterface(const TGUID& iid) override {
    return iid == IID ? static_cast<TShape*>(this) : TComClass::FindInterface(iid);
  }
};
class TSquare : public TShape {
 public:
  static constexpr TGUID IID = TGUID::Parse("{DDDDDDDD-2222-3333-4444-555555555555}");
 protected:
  void* FindInterface(const TGUID& iid) override {
    return iid == IID ? static_cast<TSquare*>(this) : TShape::FindInterface(iid);
  }
};

TEST(ComClassTest, HierarchyAnswersItsOwnAndBaseIdentities) {
  // The temporary returned by MakeComObject is released at the end of the statement, and the
  // IUnknown reference keeps the object alive.
  TComPtr<IUnknown> square = MakeComObject<TSquare>().QueryInterface<IUnknown>();
  TComPtr<IUnknown> shape = MakeComObject<TShape>().QueryInterface<IUnknown>();
  EXPECT_TRUE(square.QueryInterface<TSquare>());
  EXPECT_TRUE(square.QueryInterface<TShape>());
  EXPECT_TRUE(shape.QueryInterface<TShape>());
  // Only TSquare's override checks TSquare's IID, so a plain shape does not answer it.
  EXPECT_FALSE(shape.QueryInterface<TSquare>());
  EXPECT_FALSE(shape.QueryInterface<IAnimal>());
}

// Known codes print by name and unknown ones as 0x plus eight hex digits; S_FALSE counts as
// success, and OleCheck's message is the context, a colon and the code name.
TEST(HResultTest, NamesAndChecks) {
  EXPECT_EQ(HResultName(E_UNEXPECTED), "E_UNEXPECTED");
  EXPECT_EQ(static_cast<uint32_t>(E_UNEXPECTED), 0x8000FFFFu);
  EXPECT_EQ(HResultName(static_cast<HRESULT>(0x80001234u)), "0x80001234");
  EXPECT_TRUE(FAILED(E_FAIL));
  EXPECT_TRUE(SUCCEEDED(S_FALSE));
  EXPECT_NO_THROW(OleCheck(S_OK, "x"));
  try {
    OleCheck(E_ACCESSDENIED, "open folder");
    FAIL();
  } catch (const EOleError& e) {
    EXPECT_EQ(e.Code(), E_ACCESSDENIED);
    EXPECT_STREQ(e.what(), "open folder: E_ACCESSDENIED");
  }
}

TEST(VariantTest, Conversions) {
  struct TCase {
    const char* Label;
    TVariant Value;
    TVarType Type;
    const char* Text;
  };
  const TCase cases[] = {
      {"empty", TVariant(), varEmpty, ""},
      {"null", TVariant::Null(), varNull, ""},
      {"true", TVariant(true), varBoolean, "True"},
      {"int", TVariant(int32_t{-5}), varInteger, "-5"},
      {"int64", TVariant(int64_t{1} << 40), varInt64, "1099511627776"},
      {"double", TVariant(2.5), varDouble, "2.5"},
      {"string", TVariant("abc"), varString, "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Value.VarType(), c.Type) << c.Label;
    EXPECT_EQ(c.Value.AsString(), c.Text) << c.Label;
  }
  EXPECT_EQ(TVariant(true).AsInt(), -1);
  EXPECT_EQ(TVariant(" 42 ").AsInt(), 42);
  EXPECT_TRUE(TVariant("TRUE").AsBool());
  EXPECT_FALSE(TVariant(int32_t{0}).AsBool());
  EXPECT_DOUBLE_EQ(TVariant("0.25").AsDouble(), 0.25);
  EXPECT_THROW(TVariant("4x").AsInt(), EOleError);
  EXPECT_THROW(TVariant().AsInt(), EOleError);
  // The value fits int64 but not int32, so AsInt throws.
  EXPECT_THROW(TVariant(int64_t{1} << 40).AsInt(), EOleError);
  EXPECT_THROW(TVariant(1.0).AsDate(), EOleError);
  EXPECT_TRUE(TVariant().IsEmptyOrNull());
  EXPECT_TRUE(TVariant::Null().IsEmptyOrNull());
  // Empty text is a value; only the empty and null kinds count as no value.
  EXPECT_FALSE(TVariant("").IsEmptyOrNull());
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(TVariant(now).AsDate(), now);
  // A date has no string form, so AsString throws.
  EXPECT_THROW(TVariant(now).AsString(), EOleError);
}

TEST(VariantTest, HoldsAnInterfaceReference) {
  int destroyed = 0;
  TVariant v;
  {
    auto duck = MakeComObject<TDuck>(&destroyed);
    // The variant takes its own reference, so the object outlives duck until v is reset.
    v = TVariant(duck);
  }
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(v.VarType(), varUnknown);
  ASSERT_TRUE(v.AsInterface<ISwimmer>());
  EXPECT_EQ(v.AsInterface<ISwimmer>()->Depth(), 2);
  EXPECT_FALSE(v.AsInterface<IFlyer>());
  EXPECT_FALSE(TVariant("x").AsInterface<IAnimal>());
  // A null interface pointer gives an empty variant, not varUnknown.
  EXPECT_TRUE(TVariant(TComPtr<IAnimal>()).IsEmpty());
  v = TVariant();
  EXPECT_EQ(destroyed, 1);
}

TEST(EventSinkTest, ConnectFireDisconnect) {
  TEventSource<int> source;
  std::vector<std::string> calls;
  const uint32_t a = source.Connect([&](int x) { calls.push_back("a" + std::to_string(x)); });
  {
    TEventSink sink(source, std::function<void(int)>([&](int x) { calls.push_back("b" + std::to_string(x)); }));
    source.Fire(1);
  }
  source.Fire(2);  // the sink is gone
  EXPECT_TRUE(source.Disconnect(a));
  EXPECT_FALSE(source.Disconnect(a));
  source.Fire(3);
  // a runs before b because Fire keeps connection order; after the sink is destroyed only a runs,
  // and after Disconnect nothing runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_FALSE(source.HasHandlers());
}

TEST(EventSinkTest, DisconnectDuringFireAndSourceGoneFirst) {
  std::vector<int> calls;
  TEventSink second;
  auto source = std::make_unique<TEventSource<>>();
  TEventSink first(*source, std::function<void()>([&] {
                     calls.push_back(1);
                     // Fire's snapshot still lists the second handler, but StillConnected skips it
                     // once it is disconnected.
                     second.Disconnect();  // the later handler must not run
                   }));
  // Move assignment: second had no connection, so its Disconnect does nothing, and the temporary
  // gives up its closure, so destroying the temporary does not disconnect.
  second = TEventSink(*source, std::function<void()>([&] { calls.push_back(2); }));
  source->Fire();
  EXPECT_EQ(calls, std::vector<int>{1});
  // The source's state is freed here because the sinks hold it only weakly, so first's closure
  // finds nothing to lock.
  source.reset();
  first.Disconnect();  // the source is gone: nothing happens
  EXPECT_FALSE(first.Connected());
}

}  // namespace
