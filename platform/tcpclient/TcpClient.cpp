// Blocking TCP client built on non-blocking POSIX sockets and poll(2).
#include "TcpClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Gives the strerror text for an errno value, for use in the what() messages.
std::string ErrnoText(int e) { return std::strerror(e); }

// Milliseconds left until `deadline`, clamped for poll(2); 0 when passed.
int MillisLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The upper clamp of 1 << 30 ms (about 12 days) keeps the count within poll's int range.
  return static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

}  // namespace

// Under the lock, marks the token cancelled and shuts down the attached socket in both directions.
// The client's blocked poll, send or recv then returns, and the client's cancellation check turns
// that into ECANCELED. The descriptor is not closed, so the client still owns it.
void TcpCancellation::Cancel() noexcept {
  std::lock_guard lock(FLock);
  FCancelled = true;
  if (FFd >= 0) ::shutdown(FFd, SHUT_RDWR);
}

bool TcpCancellation::Cancelled() noexcept {
  std::lock_guard lock(FLock);
  return FCancelled;
}

// The check and the store happen under one lock. A Cancel therefore either sees this fd, or is
// seen here and makes Attach return false.
bool TcpCancellation::Attach(int fd) noexcept {
  std::lock_guard lock(FLock);
  if (FCancelled) return false;
  FFd = fd;
  return true;
}

// Clears the slot only when it still holds this fd, so detaching an older socket cannot drop a
// newer attachment.
void TcpCancellation::Detach(int fd) noexcept {
  std::lock_guard lock(FLock);
  if (FFd == fd) FFd = -1;
}

TcpClient::~TcpClient() { Close(); }

void TcpClient::ThrowIfCancelled() {
  if (Cancellation && Cancellation->Cancelled()) {
    throw TcpSocketError("exchange with " + Peer() + " cancelled", ECANCELED);
  }
}

// Detaches the socket from the cancellation token before closing it, so that
// Cancel never shuts down a descriptor number the system has reused.
void TcpClient::CloseSocket(int fd) noexcept {
  if (Cancellation) Cancellation->Detach(fd);
  ::close(fd);
}

std::string TcpClient::Peer() const { return Host + ":" + std::to_string(Port); }

// FFd is reset to -1, so a second Close or the destructor does nothing.
void TcpClient::Close() noexcept {
  if (FFd >= 0) {
    CloseSocket(FFd);
    FFd = -1;
  }
}

// Closes any earlier socket, then resolves Host with a numeric port. Each address is tried in
// order with a non-blocking connect waited on by poll, and all addresses share one deadline. The
// first success is kept in FFd.
void TcpClient::Connect() {
  Close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(Port);
  if (int rc = ::getaddrinfo(Host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    throw TcpSocketError("cannot resolve host " + Host + ": " + ::gai_strerror(rc), 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + ConnectTimeout;
  // This start value is reported only when no address was tried at all.
  int lastErrno = ECONNREFUSED;
  bool timedOut = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    // When the token is already cancelled, the new socket and the address list are released.
    // ThrowIfCancelled then throws ECANCELED.
    if (Cancellation && !Cancellation->Attach(fd)) {
      ::close(fd);
      ::freeaddrinfo(list);
      ThrowIfCancelled();
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        // EINTR retries recompute the time left, so interruptions never extend the deadline.
        n = ::poll(&p, 1, MillisLeft(deadline));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        CloseSocket(fd);
        timedOut = true;
        break;  // the whole connect time-out is spent
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (n < 0) {
        soError = errno;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) {
        soError = errno;
      }
      // A poll failure or a pending SO_ERROR is folded into rc and errno. The code below then
      // records it as lastErrno and moves on to the next address.
      rc = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (rc == 0) {
      FFd = fd;
      break;
    }
    lastErrno = errno;
    CloseSocket(fd);
  }
  ::freeaddrinfo(list);
  // A Cancel during connect makes the attempts fail. This check reports that as cancellation
  // rather than as a refusal.
  ThrowIfCancelled();
  if (FFd >= 0) {
    // The deadline is set once, here, so Write and ReadUntilClose together share a single
    // ReadTimeout budget.
    FIoDeadline = std::chrono::steady_clock::now() + ReadTimeout;
    return;
  }
  // Only an expired poll gives TcpConnectTimeout. Failure of every address gives TcpSocketError
  // with the last errno.
  if (timedOut) {
    throw TcpConnectTimeout("cannot connect to " + Peer() + ": no answer within " +
                            std::to_string(ConnectTimeout.count()) + " ms");
  }
  throw TcpSocketError("cannot connect to " + Peer() + ": " + ErrnoText(lastErrno), lastErrno);
}

// Cancellation is checked after every wake-up, because Cancel's shutdown makes the socket ready.
// Running out of time gives TcpReadTimeout even while writing.
void TcpClient::WaitFor(short events, const char* action) {
  pollfd p{FFd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, MillisLeft(FIoDeadline));
    ThrowIfCancelled();
    if (n > 0) return;  // ready, or an error that the next call reports
    if (n == 0) {
      throw TcpReadTimeout(std::string("time-out while ") + action + " " + Peer() + " after " +
                           std::to_string(ReadTimeout.count()) + " ms");
    }
    if (errno != EINTR) {
      int e = errno;
      throw TcpSocketError(std::string("poll failed while ") + action + " " + Peer() + ": " + ErrnoText(e), e);
    }
  }
}

// send may take only part of the data, so the loop drops the sent prefix until nothing is left.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE. The cancellation check comes
// before the errno cases, so a socket shut down by Cancel reports ECANCELED.
void TcpClient::Write(std::string_view data) {
  if (FFd < 0) throw TcpSocketError("not connected to " + Peer(), ENOTCONN);
  while (!data.empty()) {
    ssize_t n = ::send(FFd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    ThrowIfCancelled();
    if (e == EAGAIN || e == EWOULDBLOCK) {
      WaitFor(POLLOUT, "writing to");
      continue;
    }
    if (e == EPIPE) throw TcpConnectionClosed("connection closed by " + Peer() + " while writing the request");
    throw TcpSocketError("cannot write to " + Peer() + ": " + ErrnoText(e), e);
  }
}

void TcpClient::ShutdownSend() {
  if (FFd < 0) throw TcpSocketError("not connected to " + Peer(), ENOTCONN);
  if (::shutdown(FFd, SHUT_WR) != 0) {
    int e = errno;
    if (e == ENOTCONN) throw TcpConnectionClosed("connection closed by " + Peer() + " before the half-close");
    throw TcpSocketError("cannot half-close the connection to " + Peer() + ": " + ErrnoText(e), e);
  }
}

// The limit is checked before appending, so the reply never exceeds maxBytes. With maxBytes 100,
// 80 bytes held and 30 arriving, it throws even though 20 would fit.
std::string TcpClient::ReadUntilClose(std::size_t maxBytes) {
  if (FFd < 0) throw TcpSocketError("not connected to " + Peer(), ENOTCONN);
  std::string reply;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
    if (n > 0) {
      if (reply.size() + static_cast<std::size_t>(n) > maxBytes) {
        throw TcpReplyTooLarge("reply from " + Peer() + " exceeds the limit of " + std::to_string(maxBytes) +
                               " bytes");
      }
      reply.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      // Cancel's SHUT_RDWR also makes recv return 0. Without this check, a cancelled exchange
      // would return a partial reply as if the peer had closed.
      ThrowIfCancelled();
      return reply;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      WaitFor(POLLIN, "reading from");
      continue;
    }
    throw TcpSocketError("cannot read from " + Peer() + ": " + ErrnoText(e), e);
  }
}

}  // namespace platform
