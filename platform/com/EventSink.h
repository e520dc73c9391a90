// Event sources and sinks: an object that raises events keeps one
// TEventSource per event; a receiver connects a handler and gets a cookie
// (the connection point's "advise"), and disconnects with it. A TEventSink
// connects on construction and disconnects when destroyed, so a receiver
// that goes away never gets called afterwards.
//
// Fire calls every handler connected at that moment, in connection order,
// on the caller's thread. Handlers may connect or disconnect during Fire
// (also themselves); a handler disconnected during Fire is not called after
// its Disconnect returned, unless it is running already. An exception from a
// handler goes to Fire's caller and the remaining handlers are not called.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace com {

template <class... Args>
class TEventSource {
 public:
  using THandler = std::function<void(Args...)>;

  // Returns a cookie (never 0) for Disconnect.
  uint32_t Connect(THandler handler) {
    std::lock_guard lock(FState->Mutex);
    const uint32_t cookie = ++FState->NextCookie;
    FState->Handlers.push_back({cookie, std::make_shared<THandler>(std::move(handler))});
    return cookie;
  }
  // False when the cookie is not connected.
  bool Disconnect(uint32_t cookie) {
    std::lock_guard lock(FState->Mutex);
    auto& h = FState->Handlers;
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (it->Cookie == cookie) {
        h.erase(it);
        return true;
      }
    }
    return false;
  }
  bool HasHandlers() const {
    std::lock_guard lock(FState->Mutex);
    return !FState->Handlers.empty();
  }
  void Fire(Args... args) const {
    std::vector<TEntry> snapshot;
    {
      std::lock_guard lock(FState->Mutex);
      snapshot = FState->Handlers;
    }
    for (const auto& entry : snapshot) {
      if (!StillConnected(entry.Cookie)) continue;
      (*entry.Handler)(args...);
    }
  }
  // Shared state, so that a sink can disconnect safely even while the source
  // is being destroyed elsewhere.
  struct TState;
  std::weak_ptr<TState> WeakState() const { return FState; }

  struct TEntry {
    uint32_t Cookie;
    std::shared_ptr<THandler> Handler;
  };
  struct TState {
    mutable std::mutex Mutex;
    uint32_t NextCookie = 0;
    std::vector<TEntry> Handlers;
  };

 private:
  bool StillConnected(uint32_t cookie) const {
    std::lock_guard lock(FState->Mutex);
    for (const auto& e : FState->Handlers)
      if (e.Cookie == cookie) return true;
    return false;
  }
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

// A connection that ends with the sink's life (or with Disconnect). Safe to
// destroy after the source is gone.
class TEventSink {
 public:
  TEventSink() = default;
  template <class... Args>
  TEventSink(TEventSource<Args...>& source, typename TEventSource<Args...>::THandler handler) {
    const uint32_t cookie = source.Connect(std::move(handler));
    std::weak_ptr<typename TEventSource<Args...>::TState> weak = source.WeakState();
    FDisconnect = [weak, cookie] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->Mutex);
        auto& h = state->Handlers;
        for (auto it = h.begin(); it != h.end(); ++it)
          if (it->Cookie == cookie) {
            h.erase(it);
            break;
          }
      }
    };
  }
  TEventSink(TEventSink&& o) noexcept : FDisconnect(std::exchange(o.FDisconnect, nullptr)) {}
  TEventSink& operator=(TEventSink&& o) noexcept {
    if (this != &o) {
      Disconnect();
      FDisconnect = std::exchange(o.FDisconnect, nullptr);
    }
    return *this;
  }
  TEventSink(const TEventSink&) = delete;
  TEventSink& operator=(const TEventSink&) = delete;
  ~TEventSink() { Disconnect(); }

  bool Connected() const { return static_cast<bool>(FDisconnect); }
  void Disconnect() {
    if (FDisconnect) std::exchange(FDisconnect, nullptr)();
  }

 private:
  std::function<void()> FDisconnect;
};

}  // namespace com
