// Blocking TCP client for one request/reply exchange per connection.
//
// The spamd protocol client speaks through this class: connect with a time-out,
// write the whole request, shut down the sending side (half-close) so that the
// peer sees the end of the request, then read until the peer closes. Failures
// are thrown as four distinct kinds that callers tell apart (connect time-out,
// read time-out, socket error, connection closed by the peer), plus a reply
// that grows beyond the caller's byte limit. All share the base TcpError.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Base of every error of the TCP client; what() names the peer and the reason.
class TcpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No connection could be made within the connect time-out.
class TcpConnectTimeout : public TcpError {
 public:
  using TcpError::TcpError;
};

// The peer did not finish the exchange within the read time-out.
class TcpReadTimeout : public TcpError {
 public:
  using TcpError::TcpError;
};

// A socket call failed (refused, reset, unreachable, unknown host, ...).
// errno_value() is the system's error number, 0 for name resolution errors.
class TcpSocketError : public TcpError {
 public:
  TcpSocketError(const std::string& what, int errnoValue) : TcpError(what), FErrno(errnoValue) {}
  int errno_value() const noexcept { return FErrno; }

 private:
  int FErrno;
};

// The peer closed the connection before the exchange was complete: while the
// request was still being written, or (raised by the protocol on top) without
// sending any reply at all.
class TcpConnectionClosed : public TcpError {
 public:
  using TcpError::TcpError;
};

// The reply grew beyond the byte limit given to ReadUntilClose; the exchange is
// abandoned. Not a network fault: retrying would give the same result.
class TcpReplyTooLarge : public TcpError {
 public:
  using TcpError::TcpError;
};

// Ends the exchange of a client on another thread at once: Cancel shuts the
// client's socket down, so that a blocked connect, write or read returns and
// the client throws TcpSocketError with ECANCELED. A client that starts after
// Cancel fails at once. One token may serve one client at a time; safe from
// any thread.
class TcpCancellation {
 public:
  void Cancel() noexcept;
  bool Cancelled() noexcept;

 private:
  friend class TcpClient;
  // False (nothing attached) when already cancelled.
  bool Attach(int fd) noexcept;
  void Detach(int fd) noexcept;

  std::mutex FLock;
  int FFd = -1;
  bool FCancelled = false;
};

class TcpClient {
 public:
  TcpClient() = default;
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  std::string Host;
  int Port = 0;
  // Bounds the connection set-up (name lookup excluded).
  std::chrono::milliseconds ConnectTimeout{60000};
  // Bounds everything after the connection is made: the request write and the
  // whole read until close together, so a peer that trickles bytes or never
  // closes cannot hold the caller longer than this.
  std::chrono::milliseconds ReadTimeout{60000};
  // Optional: lets another thread end the exchange (see TcpCancellation).
  std::shared_ptr<TcpCancellation> Cancellation;

  // Resolves Host and connects to the first address that answers. Throws
  // TcpConnectTimeout, or TcpSocketError for refusals and lookup failures.
  void Connect();
  // Writes all of `data`. Throws TcpReadTimeout when the peer does not take it
  // in time, TcpConnectionClosed when the peer has closed, TcpSocketError else.
  void Write(std::string_view data);
  // Shuts down the sending direction; the peer reads end-of-file.
  void ShutdownSend();
  // Reads until the peer closes and returns every byte received. Throws
  // TcpReadTimeout, TcpSocketError (for example a reset), or TcpReplyTooLarge
  // as soon as more than `maxBytes` arrive.
  std::string ReadUntilClose(std::size_t maxBytes);
  // Closes the socket; also done by the destructor.
  void Close() noexcept;

 private:
  std::string Peer() const;
  void WaitFor(short events, const char* action);
  void ThrowIfCancelled();
  void CloseSocket(int fd) noexcept;

  int FFd = -1;
  std::chrono::steady_clock::time_point FIoDeadline{};
};

}  // namespace platform
