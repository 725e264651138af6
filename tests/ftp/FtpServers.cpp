// The test FTP servers: the scripted server's thread, its session and
// transfer steps, and the launchers of the real servers.
#include "ftp/FtpServers.h"
#include "ftp/FtpServersPosix.h"
#include "support/TempPath.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ftptest {

namespace {

using Clock = std::chrono::steady_clock;

// How long the server waits for a data connection to come up.
constexpr int kDataConnectMs = 10000;

// The cast through unsigned char matters because std::toupper is undefined for negative char
// values, which bytes above 0x7F such as a kept 0xFF would give.
std::string Upper(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A command line or pattern split at its first blank: the verb in upper
// case, and the rest as it is.
struct Split {
  std::string verb;
  std::string rest;
  bool hasRest = false;
};

// With no blank, substr(0, npos) takes the whole line as the verb and hasRest stays false, so
// "noop" gives "NOOP". "RETR " gives hasRest true with an empty rest, which LineKey keeps apart
// from a bare "RETR".
Split SplitLine(const std::string& line) {
  Split s;
  const std::size_t blank = line.find(' ');
  s.verb = Upper(line.substr(0, blank));
  if (blank != std::string::npos) {
    s.rest = line.substr(blank + 1);
    s.hasRest = true;
  }
  return s;
}

// A command line without the telnet commands a client may put in front of
// or among its commands (its answers to options the server offered), as a
// server's telnet layer would take them out; IAC IAC stays as one 0xFF.
std::string WithoutTelnetCommands(const std::string& line) {
  // Trace for "\xFF\xFB\x01USER a": the WILL branch adds 2 and the loop's ++i lands on 'U', giving
  // "USER a". Other two-byte commands skip with +1, and a lone 0xFF at the very end is kept as it
  // is.
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) != 0xFF || i + 1 >= line.size()) {
      out += line[i];
      continue;
    }
    const auto command = static_cast<unsigned char>(line[i + 1]);
    if (command == 0xFF) {
      out += line[i];
      ++i;
    } else if (command == 0xFA) {  // SB ... IAC SE
      // An SB with no IAC SE after it drops the rest of the line. Otherwise i lands on the SE byte
      // and the loop's ++i steps past it.
      const std::size_t end = line.find("\xFF\xF0", i + 2);
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      i += command >= 0xFB ? 2 : 1;  // WILL, WONT, DO, DONT carry an option
    }
  }
  return out;
}

// The key under which a whole line is stored and looked up.
std::string LineKey(const std::string& line) {
  // Only the verb is normalised, so "retr File" and "RETR File" share a key while the argument
  // keeps its case.
  const Split s = SplitLine(line);
  return s.hasRest ? s.verb + " " + s.rest : s.verb;
}

// A pattern without an argument matches every line with the same verb, with or without an
// argument. With one, the arguments must be equal byte for byte: "RETR a" matches "retr a" but not
// "RETR A".
bool Matches(const std::string& line, const std::string& pattern) {
  const Split p = SplitLine(pattern);
  const Split l = SplitLine(line);
  if (p.verb != l.verb) return false;
  return !p.hasRest || (l.hasRest && l.rest == p.rest);
}

// For a socket bound to port 0 this gives the port the system picked. A failed getsockname gives
// 0.
std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

// Callers poll before they accept or connect, and non-blocking mode keeps the following call from
// hanging if the caller went away in between.
void NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A listening socket on 127.0.0.1 and the port (0: any), or -1.
int Listen(std::uint16_t port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // SO_REUSEADDR lets a fixed port be bound again while an earlier connection on it is still in
  // TIME_WAIT, as happens with SetPassivePort or a fixed server port across tests.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in a = LoopbackAddress(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  NonBlocking(fd);
  return fd;
}

// Closes with linger time 0, so the peer gets a reset instead of an end.
void ResetAndClose(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// The clamp at 0 turns a passed deadline into a poll that returns at once; a negative timeout
// would make poll wait without limit.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// ---------------------------------------------------------------------------
// The witness.

struct ConnectionWitness::Impl {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> connections{0};
  std::thread thread;
};

ConnectionWitness::ConnectionWitness(const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address must parse as IPv4 and its first byte, taken from the host-order value, must be
  // 127. Anything else throws before a socket is made.
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("the witness listens on 127.0.0.0/8 only: " + address);
  impl_->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->fd < 0 || bind(impl_->fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(impl_->fd, 8) != 0) {
    if (impl_->fd >= 0) close(impl_->fd);
    throw std::runtime_error("the witness cannot listen on " + address + ":" +
                             std::to_string(port));
  }
  NonBlocking(impl_->fd);
  // The thread captures the Impl pointer, not this. It stays valid because the destructor joins
  // the thread before impl_ is destroyed.
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    while (!impl->stop) {
      pollfd p{impl->fd, POLLIN, 0};
      // The 50 ms poll bounds how long the thread takes to see stop. Each caller is counted and
      // closed at once without anything being read from it.
      if (poll(&p, 1, 50) <= 0) continue;
      const int caller = accept(impl->fd, nullptr, nullptr);
      if (caller < 0) continue;
      ++impl->connections;
      close(caller);
    }
  });
}

ConnectionWitness::~ConnectionWitness() {
  // Stop and join come before the close, so the thread never polls or accepts on a closed or
  // reused descriptor.
  impl_->stop = true;
  impl_->thread.join();
  close(impl_->fd);
}

int ConnectionWitness::Connections() const {
  return impl_->connections;
}

FullListener::FullListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = LoopbackAddress(0);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, 0) != 0) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("the full listener cannot listen");
  }
  // With port 0 bound, the chosen port is read back so that the two callers below and the test can
  // reach it.
  port_ = LocalPort(fd_);
  // A backlog of 0 holds one caller that is never accepted; a second one
  // fills what the system adds to it. Callers after them wait.
  const sockaddr_in to = LoopbackAddress(port_);
  for (int i = 0; i < 2; ++i) {
    const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (caller < 0) continue;
    // A non-blocking connect returns at once and its result is not checked; the 50 ms sleep gives
    // the handshakes time to fill the queue. A caller that failed to get a socket is skipped, so
    // fewer than two may end up queued.
    connect(caller, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    callers_.push_back(caller);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullListener::~FullListener() {
  for (const int caller : callers_)
    close(caller);
  close(fd_);
}

// ---------------------------------------------------------------------------
// The scripted server.

struct ScriptedFtpServer::Impl {
  // The bytes served for one RETR, NLST or LIST line, and how their transfer behaves.
  struct DataEntry {
    std::string bytes;
    Transfer how;
  };
  // kDone: every byte was written, the data connection was reset as asked, or a hold ended.
  // kAborted: an ABOR is waiting. kClientGone: a send on data failed. kControlGone: control closed
  // or the server is stopping.
  enum class Outcome { kDone, kAborted, kClientGone, kControlGone };

  // The table and the record, shared with the test's threads under mutex.
  mutable std::mutex mutex;
  // Notified after each command line is recorded, for WaitForCommand.
  mutable std::condition_variable commandArrived;
  Reply greeting{"220 Scripted FTP server ready.\r\n"};
  // Keyed by LineKey of the pattern. Each deque hands out its replies in order and then keeps
  // repeating its last one.
  std::map<std::string, std::deque<Reply>> rules;
  // The {p1} and {p2} marks are replaced with the high and the low byte of the passive listener's
  // port.
  std::string passiveTemplate = "227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n";
  // 0 lets the system pick the passive port.
  std::uint16_t passivePort = 0;
  std::map<std::string, DataEntry> data;
  // Every command line of every session, in arrival order; it is never cleared.
  std::vector<std::string> commands;
  int connections = 0;
  bool sessionOpen = false;
  // Bytes from Send, moved to pending by the server thread in Step while a session is open.
  std::string outbox;
  bool closeRequested = false;
  bool resetRequested = false;

  // Fixed from construction.
  int listener = -1;
  // A non-blocking self-pipe. A write to wakeWrite wakes a poll of the server thread, so it
  // notices outbox bytes, close requests or stopping.
  int wakeRead = -1;
  int wakeWrite = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The session, owned by the server thread alone.
  int control = -1;
  std::string received;           // bytes of a line not yet ended
  std::deque<std::string> inbox;  // lines waiting to be handled
  std::string pending;            // bytes not yet written on control
  int passiveListener = -1;
  // Set by PORT and cleared by PASV and by the transfer that uses the address, so each transfer
  // needs a fresh PASV or PORT.
  bool haveActive = false;
  sockaddr_in activeAddress{};
  // The offset of the last REST. Only the next RETR uses it, and every transfer command clears it.
  std::uint64_t restartAt = 0;

  void Wake() const {
    const char c = 1;
    // The byte's value does not matter. A full pipe only means a wake is already pending, so a
    // failed write is ignored.
    [[maybe_unused]] const ssize_t n = write(wakeWrite, &c, 1);
  }

  // stopping counts as closed, so every loop built on this ends when the destructor asks.
  bool ControlOpen() const { return control >= 0 && !stopping; }

  // One wait of at most timeoutMs (-1: until something happens): writes what
  // is pending on control, reads and records command lines, takes the bytes
  // and the close requests of the test. Returns the events of extraFd.
  short Step(int timeoutMs, int extraFd = -1, short extraEvents = 0) {
    // The outbox and the close requests are taken under the lock, so the test's threads can add to
    // them at any time.
    bool closeNow = false, reset = false;
    {
      std::lock_guard lock(mutex);
      if (control >= 0) {
        pending += outbox;
        outbox.clear();
        closeNow = closeRequested;
        reset = resetRequested;
        closeRequested = resetRequested = false;
      }
    }
    // A close request is acted on before polling. Without a reset, the bytes already in pending
    // are flushed first.
    if (closeNow) {
      CloseControlNow(reset);
      return 0;
    }
    // poll ignores entries with a negative fd. Control at -1 or extraFd at -1 therefore give no
    // events, and the return value is then 0.
    pollfd fds[3] = {{wakeRead, POLLIN, 0}, {control, POLLIN, 0}, {extraFd, extraEvents, 0}};
    // POLLOUT is asked for only when there are bytes to send; asking for it always would make poll
    // return at once on a writable socket and spin.
    if (!pending.empty()) fds[1].events |= POLLOUT;
    // A failed poll, such as one cut short by a signal, counts as a step with no events.
    if (poll(fds, 3, timeoutMs) < 0) return 0;
    if (fds[0].revents & POLLIN) {
      char drain[64];
      // The pipe is non-blocking, so the drain stops at EAGAIN once it is empty.
      while (read(wakeRead, drain, sizeof drain) > 0) {
      }
    }
    if (control >= 0 && (fds[1].revents & POLLOUT)) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process. A partial send
      // leaves the rest in pending for the next step.
      const ssize_t n = send(control, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        DropControl();
      }
    }
    // POLLHUP and POLLERR also go to ReadControl, where a recv of 0 or a hard error drops the
    // control connection.
    if (control >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadControl();
    return fds[2].revents;
  }

  void ReadControl() {
    char buffer[4096];
    const ssize_t n = recv(control, buffer, sizeof buffer, MSG_DONTWAIT);
    // A recv of 0 is the client's end of stream. EAGAIN, EWOULDBLOCK and EINTR leave the
    // connection as it is.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      DropControl();
      return;
    }
    if (n < 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    // Only whole lines are taken, and a partial line stays in received until its LF arrives. A
    // trailing CR is removed before the telnet commands are stripped.
    while ((end = received.find('\n')) != std::string::npos) {
      std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      line = WithoutTelnetCommands(line);
      {
        std::lock_guard lock(mutex);
        commands.push_back(line);
      }
      commandArrived.notify_all();
      inbox.push_back(std::move(line));
    }
  }

  // The client has gone: whatever is pending can no longer be sent.
  void DropControl() {
    // Unlike CloseControlNow, nothing is flushed, because the connection can no longer be used.
    close(control);
    control = -1;
    pending.clear();
  }

  void CloseControlNow(bool reset) {
    if (control < 0) return;
    // Flush can itself drop the connection when a send fails, hence the second check.
    if (!reset) Flush();
    if (control < 0) return;
    if (reset) {
      ResetAndClose(control);
    } else {
      close(control);
    }
    control = -1;
    pending.clear();
  }

  void Flush() {
    // Each step waits at most 200 ms, so a close request or stopping is still noticed while the
    // client is not reading.
    while (!pending.empty() && ControlOpen())
      Step(200);
  }

  void Delay(int ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    // Control keeps being served during the wait: commands are read and queued, and pending bytes
    // go out.
    while (ControlOpen() && Clock::now() < deadline)
      Step(RemainingMs(deadline));
  }

  void Answer(const Reply& reply) {
    // The order is: the delay, then the bytes (one at a time when dripMs is set, each flushed and
    // followed by a pause), then the close or reset the reply asks for.
    if (reply.delayMs > 0) Delay(reply.delayMs);
    if (reply.dripMs > 0) {
      for (char c : reply.bytes) {
        // A drip stops quietly if the client goes away in the middle of a reply.
        if (!ControlOpen()) return;
        pending += c;
        Flush();
        Delay(reply.dripMs);
      }
    } else {
      pending += reply.bytes;
      Flush();
    }
    if (reply.then != Reply::Then::kNothing) CloseControlNow(reply.then == Reply::Then::kReset);
  }

  std::optional<std::string> NextLine() {
    // Step(-1) blocks until control or the wake pipe has events. Once control closes or stopping
    // is set, nullopt ends the session.
    while (inbox.empty() && ControlOpen())
      Step(-1);
    if (!ControlOpen()) return std::nullopt;
    std::string line = std::move(inbox.front());
    inbox.pop_front();
    return line;
  }

  // The rule for a line, consuming it unless it is the last for its pattern.
  std::optional<Reply> TakeRule(const std::string& line) {
    std::lock_guard lock(mutex);
    // The whole-line key is tried before the verb alone. With On("RETR a", r1) and On("RETR", r2),
    // "RETR a" gets r1 and "RETR b" gets r2. A deque of one is never emptied, so its reply answers
    // every later match.
    for (const std::string& key : {LineKey(line), SplitLine(line).verb}) {
      const auto found = rules.find(key);
      if (found == rules.end() || found->second.empty()) continue;
      Reply reply = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
      return reply;
    }
    return std::nullopt;
  }

  void Run() {
    // One session is served at a time. While Session runs, further callers wait in the listener's
    // backlog.
    while (!stopping) {
      pollfd fds[2] = {{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(wakeRead, drain, sizeof drain) > 0) {
        }
      }
      // A wake with no caller waiting only rechecks stopping.
      if (stopping || !(fds[1].revents & POLLIN)) continue;
      const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) Session(fd);
    }
  }

  void Session(int fd) {
    Reply hello;
    {
      std::lock_guard lock(mutex);
      // control is set under the lock because Step reads it under the lock to decide whether to
      // take the outbox and close requests.
      control = fd;
      sessionOpen = true;
      ++connections;
      // The greeting is copied under the lock, so a SetGreeting made during a session applies to
      // the next one.
      hello = greeting;
    }
    Answer(hello);
    while (std::optional<std::string> line = NextLine())
      Handle(*line);
    // Per-session state is reset so the next connection starts with no listener, PORT address,
    // offset, partial line or queued bytes. This session's outbox and close requests are dropped,
    // so they cannot reach the next session.
    if (control >= 0) CloseControlNow(false);
    CloseListener();
    haveActive = false;
    restartAt = 0;
    received.clear();
    inbox.clear();
    pending.clear();
    std::lock_guard lock(mutex);
    sessionOpen = false;
    outbox.clear();
    closeRequested = resetRequested = false;
  }

  void CloseListener() {
    if (passiveListener >= 0) close(passiveListener);
    passiveListener = -1;
  }

  void Handle(const std::string& line) {
    // Scripted rules take precedence over every built-in answer, QUIT included.
    if (std::optional<Reply> rule = TakeRule(line)) {
      Answer(*rule);
      return;
    }
    const Split s = SplitLine(line);
    const std::string& verb = s.verb;
    // Built-in answers: any USER and PASS log in, CWD always succeeds, and an unknown verb gets
    // 502.
    if (verb == "USER") {
      Answer("331 Password required.\r\n");
    } else if (verb == "PASS") {
      Answer("230 Logged in.\r\n");
    } else if (verb == "CWD") {
      Answer("250 Directory changed.\r\n");
    } else if (verb == "PWD") {
      Answer("257 \"/\" is the current directory.\r\n");
    } else if (verb == "TYPE" || verb == "NOOP") {
      Answer("200 OK.\r\n");
    } else if (verb == "REST") {
      Restart(s.rest);
    } else if (verb == "PASV") {
      Passive();
    } else if (verb == "PORT") {
      Active(s.rest);
    } else if (verb == "RETR" || verb == "NLST" || verb == "LIST") {
      Transmit(line, verb == "RETR");
    } else if (verb == "ABOR") {
      Answer("226 Abort successful.\r\n");
    } else if (verb == "QUIT") {
      Answer(Reply("221 Goodbye.\r\n", Reply::Then::kClose));
    } else {
      Answer("502 Command not implemented.\r\n");
    }
  }

  void Restart(const std::string& text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // At most 18 digits, so the value always fits std::uint64_t and stoull cannot throw. A sign, a
    // blank or an empty argument gets 501.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), digit)) {
      Answer("501 Bad restart offset.\r\n");
      return;
    }
    restartAt = std::stoull(text);
    Answer("350 Restarting at " + text + ".\r\n");
  }

  void Passive() {
    // A new PASV replaces any earlier listener and cancels a PORT address.
    CloseListener();
    haveActive = false;
    std::string text;
    std::uint16_t fixedPort;
    {
      std::lock_guard lock(mutex);
      text = passiveTemplate;
      fixedPort = passivePort;
    }
    // The backlog is 1 because OpenData accepts only one data connection from this listener.
    passiveListener = Listen(fixedPort, 1);
    if (passiveListener < 0) {
      Answer("425 Cannot open a passive listener.\r\n");
      return;
    }
    const std::uint16_t p = LocalPort(passiveListener);
    // Every occurrence is replaced. For port 50000, {p1} becomes 195 (50000 >> 8) and {p2} becomes
    // 80 (50000 & 0xFF).
    for (const auto& [name, value] :
         {std::pair{std::string("{p1}"), p >> 8}, std::pair{std::string("{p2}"), p & 0xFF}}) {
      for (std::size_t at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), std::to_string(value));
    }
    Answer(text);
  }

  void Active(const std::string& text) {
    unsigned v[6];
    char tail;
    // The extra %c makes trailing text a seventh field, so "127,0,0,1,195,80x" gives 7 and is
    // refused. The port is v[4] * 256 + v[5], so 195,80 is 50000.
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u,%u,%u%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                    &tail) != 6 ||
        std::any_of(v, v + 6, [](unsigned x) { return x > 255; })) {
      Answer("501 Bad PORT address.\r\n");
      return;
    }
    if (v[0] != 127 || v[1] != 0 || v[2] != 0 || v[3] != 1) {
      Answer("501 Only 127.0.0.1 is served.\r\n");
      return;
    }
    // PORT replaces a passive listener, so the next transfer connects out.
    CloseListener();
    activeAddress = LoopbackAddress(static_cast<std::uint16_t>(v[4] * 256 + v[5]));
    haveActive = true;
    Answer("200 PORT command successful.\r\n");
  }

  bool AborWaiting() const {
    // Looks only at lines read but not yet handled, which is where an ABOR sent during a transfer
    // waits.
    return std::any_of(inbox.begin(), inbox.end(),
                       [](const std::string& l) { return SplitLine(l).verb == "ABOR"; });
  }

  // The data connection of the last PASV or PORT, or -1.
  int OpenData() {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kDataConnectMs);
    // A passive listener takes precedence. Transmit has already checked that a PASV or a PORT came
    // first.
    if (passiveListener >= 0) {
      // Waiting ends at the 10 s deadline, when control goes or when an ABOR is queued. In each of
      // these cases the listener is closed, so a late caller does not get through.
      while (ControlOpen() && !AborWaiting() && Clock::now() < deadline) {
        if (Step(RemainingMs(deadline), passiveListener, POLLIN) & POLLIN) {
          const int fd = accept4(passiveListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd >= 0) {
            // A listener gives one data connection and is then closed.
            CloseListener();
            return fd;
          }
        }
      }
      CloseListener();
      return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The address is used once.
    haveActive = false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&activeAddress), sizeof activeAddress) == 0)
      return fd;
    // A non-blocking connect usually reports EINPROGRESS. Writability then means it has finished,
    // and SO_ERROR says whether it succeeded.
    if (errno == EINPROGRESS) {
      while (ControlOpen() && !AborWaiting() && Clock::now() < deadline) {
        if (Step(RemainingMs(deadline), fd, POLLOUT) & (POLLOUT | POLLERR | POLLHUP)) {
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
          if (error == 0) return fd;
          break;
        }
      }
    }
    close(fd);
    return -1;
  }

  // Waits until the bytes written on fd have reached the peer's system, so
  // that a reset right after cannot discard them on this side.
  void AwaitDelivered(int fd) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    int queued = 0;
    // SIOCOUTQ gives the bytes still in the send queue, whether unsent or unacknowledged. The loop
    // ends when the queue is empty, after 5 s, on ioctl failure or when stopping, and serves
    // control all the while.
    while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline && !stopping)
      Step(10);
  }

  void AwaitGate(const std::shared_ptr<std::atomic<bool>>& gate) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    // A null gate means no wait. Otherwise the transfer goes on once the test sets the gate, or
    // after 10 s.
    while (gate && !*gate && Clock::now() < deadline && !stopping)
      Step(10);
  }

  void Transmit(const std::string& line, bool isFile) {
    std::optional<DataEntry> entry;
    {
      std::lock_guard lock(mutex);
      const auto found = data.find(LineKey(line));
      if (found != data.end()) entry = found->second;
    }
    // Only RETR uses the REST offset, and every transfer command clears it, so one REST applies to
    // one transfer at most.
    const std::uint64_t offset = isFile ? restartAt : 0;
    restartAt = 0;
    if (!entry) {
      // As proftpd does: the passive listener goes first, which resets a
      // data connection still waiting on it, just before the 550.
      CloseListener();
      Answer("550 No such file or directory.\r\n");
      return;
    }
    // This check comes after the 550, so an unknown name gets 550 even without a PASV or PORT.
    if (passiveListener < 0 && !haveActive) {
      Answer("425 Use PORT or PASV first.\r\n");
      return;
    }
    const Transfer& how = entry->how;
    // The start reply, if any, goes out before the data connection is awaited.
    if (!how.startReply.empty()) Answer(how.startReply);
    int fd = OpenData();
    if (fd < 0) {
      // No 425 is sent when control is gone or an ABOR waits; Handle answers that ABOR in its
      // turn.
      if (ControlOpen() && !AborWaiting()) Answer("425 Cannot open data connection.\r\n");
      return;
    }
    // An offset past the end is clamped: REST 100 on a 10-byte entry sends nothing and still
    // completes.
    const std::size_t from =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset, entry->bytes.size()));
    switch (Stream(fd, std::string_view(entry->bytes).substr(from), how)) {
      case Outcome::kControlGone:
        // fd is -1 here when Stream has already reset the data connection.
        if (fd >= 0) close(fd);
        return;
      case Outcome::kAborted:
        close(fd);
        Answer("426 Transfer aborted.\r\n");
        return;
      case Outcome::kClientGone:
        close(fd);
        Answer("426 Connection closed; transfer aborted.\r\n");
        return;
      case Outcome::kDone:
        break;
    }
    // With finalBeforeClose, the final reply goes out while the data connection is still open, the
    // bytes are awaited at the peer, and only then is data closed. Otherwise data closes before
    // the final reply.
    if (how.finalBeforeClose) {
      Finish(how);
      if (fd >= 0) {
        AwaitDelivered(fd);
        close(fd);
      }
    } else {
      if (fd >= 0) close(fd);
      Finish(how);
    }
  }

  void Finish(const Transfer& how) {
    // The final delay keeps serving control, and the reply is skipped when the client has gone.
    if (how.finalDelayMs > 0) Delay(how.finalDelayMs);
    if (how.finalReply && ControlOpen()) Answer(*how.finalReply);
  }

  // Why a transfer must stop at once, if it must.
  std::optional<Outcome> Interrupted() const {
    // Control being gone is checked first, so a closed session is reported as such even with an
    // ABOR queued.
    if (!ControlOpen()) return Outcome::kControlGone;
    if (AborWaiting()) return Outcome::kAborted;
    return std::nullopt;
  }

  // Writes the bytes on the data connection as the options say. The data
  // connection is still open afterwards (fd >= 0), unless it was reset.
  Outcome Stream(int& fd, std::string_view bytes, const Transfer& how) {
    // A hold writes nothing and waits for the client to end the data connection.
    if (how.hold) return Hold(fd);
    std::size_t sent = 0;
    for (;;) {
      if (const std::optional<Outcome> stop = Interrupted()) return *stop;
      // Reset limits are checked before the end of the bytes. A limit of 0 resets before any byte,
      // a limit equal to the size resets after the last byte, and a limit beyond the size never
      // fires.
      if (how.resetControlAfter && sent >= *how.resetControlAfter) {
        // The bytes written so far are awaited at the peer, and the gate is awaited, before the
        // reset, so a reset cannot discard them on this side.
        AwaitDelivered(fd);
        AwaitGate(how.resetGate);
        ResetAndClose(fd);
        fd = -1;
        // Resetting control as well ends the session, and Transmit returns without a reply.
        CloseControlNow(true);
        return Outcome::kControlGone;
      }
      if (how.resetDataAfter && sent >= *how.resetDataAfter) {
        AwaitDelivered(fd);
        AwaitGate(how.resetGate);
        ResetAndClose(fd);
        fd = -1;
        return Outcome::kDone;
      }
      if (sent >= bytes.size()) return Outcome::kDone;
      // One byte at a time when dripping, otherwise up to 64 KiB, clipped so that a send never
      // passes a reset limit. With resetDataAfter 1000 and sent 0, the chunk is 1000. Here sent is
      // always below each limit, so the subtraction cannot wrap.
      std::size_t chunk = how.dripMs > 0 ? 1 : std::min<std::size_t>(bytes.size() - sent, 65536);
      for (const auto& limit : {how.resetDataAfter, how.resetControlAfter})
        if (limit) chunk = std::min(chunk, *limit - sent);
      // Waiting for writability keeps serving control. A 200 ms timeout loops back to recheck for
      // an ABOR or a closed control.
      if (!(Step(200, fd, POLLOUT) & (POLLOUT | POLLERR | POLLHUP))) continue;
      const ssize_t n = send(fd, bytes.data() + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // A send of 0 or a hard error means the client has closed or reset the data connection.
      if (n <= 0) return Outcome::kClientGone;
      sent += static_cast<std::size_t>(n);
      if (how.dripMs > 0) Delay(how.dripMs);
    }
  }

  Outcome Hold(int& fd) {
    for (;;) {
      if (const std::optional<Outcome> stop = Interrupted()) return *stop;
      if (Step(200, fd, POLLIN) & (POLLIN | POLLERR | POLLHUP)) {
        char buffer[512];
        // Anything the client sends is read and discarded. An end of stream or an error ends the
        // hold as kDone.
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return Outcome::kDone;
      }
    }
  }
};

ScriptedFtpServer::ScriptedFtpServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  int pipeFds[2];
  // Both ends are non-blocking, so Wake never blocks on a full pipe and the drain loops stop once
  // it is empty.
  if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  impl_->wakeRead = pipeFds[0];
  impl_->wakeWrite = pipeFds[1];
  // The backlog of 4 holds callers while a session is being served.
  impl_->listener = Listen(port, 4);
  if (impl_->listener < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    throw std::runtime_error("the scripted FTP server cannot listen on 127.0.0.1");
  }
  impl_->port = LocalPort(impl_->listener);
  // The thread starts only once every descriptor is in place, since Run reads them without the
  // lock.
  impl_->thread = std::thread([this] { impl_->Run(); });
}

ScriptedFtpServer::~ScriptedFtpServer() {
  // stopping plus a wake ends every wait of the thread: Run's poll and each loop that checks
  // ControlOpen.
  impl_->stopping = true;
  impl_->Wake();
  impl_->thread.join();
  // Closes what the thread may have left open. The listener and the pipe go last, once the thread
  // can no longer use them.
  if (impl_->control >= 0) close(impl_->control);
  impl_->CloseListener();
  close(impl_->listener);
  close(impl_->wakeRead);
  close(impl_->wakeWrite);
}

std::uint16_t ScriptedFtpServer::Port() const {
  return impl_->port;
}

// Read at the start of each session, so the greeting applies from the next connection.
void ScriptedFtpServer::SetGreeting(Reply greeting) {
  std::lock_guard lock(impl_->mutex);
  impl_->greeting = std::move(greeting);
}

// Replies for one pattern queue up in call order; TakeRule hands them out.
void ScriptedFtpServer::On(const std::string& pattern, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->rules[LineKey(pattern)].push_back(std::move(reply));
}

// Read at each PASV, where {p1} and {p2} in it are replaced.
void ScriptedFtpServer::SetPassiveReply(std::string templateText) {
  std::lock_guard lock(impl_->mutex);
  impl_->passiveTemplate = std::move(templateText);
}

void ScriptedFtpServer::SetPassivePort(std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  impl_->passivePort = port;
}

// Keyed as "RETR " plus the name as given, so the name's case matters.
void ScriptedFtpServer::SetFile(const std::string& name, std::string bytes, Transfer how) {
  std::lock_guard lock(impl_->mutex);
  impl_->data["RETR " + name] = {std::move(bytes), std::move(how)};
}

void ScriptedFtpServer::SetListing(const std::string& commandLine, std::string bytes,
                                   Transfer how) {
  std::lock_guard lock(impl_->mutex);
  // Keyed by the line's LineKey, so "nlst /pub" and "NLST /pub" are the same listing.
  impl_->data[LineKey(commandLine)] = {std::move(bytes), std::move(how)};
}

std::vector<std::string> ScriptedFtpServer::Commands() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can look at it while the server thread goes on adding lines.
  return impl_->commands;
}

std::size_t ScriptedFtpServer::CountOf(const std::string& pattern) const {
  std::lock_guard lock(impl_->mutex);
  // Counts over all sessions so far. A pattern with no argument counts every line of its verb.
  return static_cast<std::size_t>(
      std::count_if(impl_->commands.begin(), impl_->commands.end(),
                    [&](const std::string& line) { return Matches(line, pattern); }));
}

bool ScriptedFtpServer::WaitForCommand(const std::string& pattern, int timeoutMs,
                                       std::size_t count) const {
  std::unique_lock lock(impl_->mutex);
  // The predicate is checked under the lock before waiting and at each notification, so commands
  // recorded earlier count too. The result is false when the count is not reached within
  // timeoutMs.
  return impl_->commandArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<std::size_t>(std::count_if(
               impl_->commands.begin(), impl_->commands.end(),
               [&](const std::string& line) { return Matches(line, pattern); })) >= count;
  });
}

int ScriptedFtpServer::Connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

void ScriptedFtpServer::Send(std::string bytes) {
  {
    std::lock_guard lock(impl_->mutex);
    // The server thread sends the bytes on its next step within a session, in between its own
    // replies.
    impl_->outbox += bytes;
  }
  impl_->Wake();
}

void ScriptedFtpServer::CloseControl(bool reset) {
  {
    std::lock_guard lock(impl_->mutex);
    // Ignored when no session is open, so a request cannot close a later session's control.
    if (!impl_->sessionOpen) return;
    impl_->closeRequested = true;
    impl_->resetRequested = reset;
  }
  impl_->Wake();
}

// ---------------------------------------------------------------------------
// The real servers.

namespace {

std::string ReadTail(const std::string& path, std::size_t most) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Returns the last most bytes of the file, or all of it when it is shorter.
  return text.size() > most ? text.substr(text.size() - most) : text;
}

// Connects to the server and reads its greeting up to the last line ("220 "
// after a CR LF or at the start); empty when it does not come in time.
std::string ReadGreeting(std::uint16_t port, int timeoutMs) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const sockaddr_in a = LoopbackAddress(port);
  std::string text;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (text.size() >= 6 && text.ends_with("\r\n")) {
        // The greeting is complete when it ends in CR LF and its last line starts with "220 ". For
        // "220-Hi\r\n220 Ready\r\n", rfind from size - 3 finds the CR LF at 6, so the last line
        // starts at 8. The size of at least 6 keeps size - 3 in range.
        const std::size_t before = text.rfind("\r\n", text.size() - 3);
        const std::size_t last = before == std::string::npos ? 0 : before + 2;
        if (text.compare(last, 4, "220 ") == 0) break;
      }
      pollfd p{fd, POLLIN, 0};
      // A timeout, a closed connection or an error empties the text, which callers take as no
      // greeting.
      if (poll(&p, 1, RemainingMs(deadline)) <= 0) {
        text.clear();
        break;
      }
      char buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        text.clear();
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!text.empty()) {
      // Sends QUIT so the server ends the probe session itself.
      const char quit[] = "QUIT\r\n";
      [[maybe_unused]] const ssize_t n = send(fd, quit, sizeof quit - 1, MSG_NOSIGNAL);
    }
  }
  close(fd);
  return text;
}

}  // namespace

RealFtpServer::RealFtpServer(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // With an empty work folder, Launch returns at once and the error set here stays.
  work_ = MakeTempFolder("tkv-ftpserver-").string();
  if (work_.empty()) {
    error_ = "cannot make a temporary folder";
    return;
  }
  root_ = work_ + "/root";
  std::filesystem::create_directory(root_);
  // The server may serve the folder as an unprivileged user.
  chmod(work_.c_str(), 0755);
  chmod(root_.c_str(), 0755);
}

RealFtpServer::~RealFtpServer() {
  Stop();
  std::error_code ignored;
  // Removes the whole work folder, the root and the logs with it, ignoring errors.
  if (!work_.empty()) std::filesystem::remove_all(work_, ignored);
}

void RealFtpServer::AddFolder(const std::string& relativePath) const {
  std::filesystem::path path = std::filesystem::path(root_) / relativePath;
  std::filesystem::create_directories(path);
  // Every folder from the new one up to root, root itself excluded, gets 0755, so a server running
  // as another user can enter it.
  for (; path != root_ && path.has_parent_path(); path = path.parent_path())
    chmod(path.c_str(), 0755);
}

void RealFtpServer::AddFile(const std::string& relativePath, const std::string& bytes) const {
  const std::filesystem::path path = std::filesystem::path(root_) / relativePath;
  // Parent folders are made through AddFolder, so they get the same permissions.
  if (path.has_parent_path() && path.parent_path() != root_)
    AddFolder(std::filesystem::relative(path.parent_path(), root_).string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  // 0644 lets a server that has switched to another user read the file.
  chmod(path.c_str(), 0644);
}

void RealFtpServer::ChoosePorts(std::uint16_t port) {
  port_ = port != 0 ? port : ::FreeLoopbackPort();
  // A small range beside a free port; a server skips ports that are taken.
  passiveFirst_ = ::FreeLoopbackPort();
  // Clamped so the 20-port range ends at or below 65535: a free port of 65530 gives 65515 to
  // 65534.
  if (passiveFirst_ > 65535 - 20) passiveFirst_ = 65535 - 20;
  passiveLast_ = static_cast<std::uint16_t>(passiveFirst_ + 19);
}

void RealFtpServer::Launch(const std::string& program, const std::vector<std::string>& arguments) {
  if (work_.empty()) return;
  error_.clear();
  greeting_.clear();
  if (access(program.c_str(), X_OK) != 0) {
    error_ = program + " is not installed (scripts/deps test installs it)";
    return;
  }
  const std::string log = work_ + "/server.log";
  // args points into argv's strings, which live until exec; the list ends with a null, as execv
  // requires.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before fork: if the parent dies before prctl takes effect, the child sees another parent
  // and exits instead of running on unwatched.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    // The child gets SIGKILL when the test process dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // stdin is /dev/null, and stdout and stderr both go to the log that the error messages quote.
    dup2(nullFd, 0);
    dup2(logFd, 1);
    dup2(logFd, 2);
    // The test's own sockets must not live on in the server.
    close_range(3, ~0U, 0);
    // _exit(127) follows a failed exec and skips the parent's atexit handlers and stream buffers.
    execv(program.c_str(), args.data());
    _exit(127);
  }
  close(logFd);
  close(nullFd);
  if (pid < 0) {
    error_ = "cannot start " + program;
    return;
  }
  // The group is set in the parent as well, so it exists before any kill(-pid), whichever side
  // runs first.
  setpgid(pid, pid);
  pid_ = pid;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status;
    // Checked each round, so a server that quits early is reported with its log instead of waiting
    // out the 15 s.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = program + " ended before it greeted: " + ReadTail(log, 2000);
      return;
    }
    // A refused connect returns at once, while a silent server may take up to 2 s per try.
    greeting_ = ReadGreeting(port_, 2000);
    if (!greeting_.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A server that has not greeted within 15 s is stopped before the error is set.
  Stop();
  error_ = program + " did not greet on port " + std::to_string(port_) + ": " + ReadTail(log, 2000);
}

void RealFtpServer::Stop() {
  if (pid_ <= 0) return;
  // Signals go to the whole process group: SIGTERM first, then SIGKILL after 3 s.
  kill(-pid_, SIGTERM);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
  int status;
  // The loop also ends when waitpid fails, for example when the child has already been reaped.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Session processes of the server are in its group too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

namespace {

// The pyftpdlib server: one account, read access, loopback only.
constexpr const char* kPyFtpdScript = R"(
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, user, password, first, last = sys.argv[1:7]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
if len(sys.argv) > 8:
    from pyftpdlib.handlers import TLS_FTPHandler
    class Handler(TLS_FTPHandler):
        certfile, keyfile = sys.argv[7:9]
        tls_control_required = True
        tls_data_required = True
else:
    class Handler(FTPHandler):
        pass
Handler.authorizer = authorizer
Handler.passive_ports = range(int(first), int(last) + 1)
server = FTPServer(("127.0.0.1", int(port)), Handler)
server.serve_forever()
)";

}  // namespace

PyFtpdServer::PyFtpdServer(std::uint16_t port, const std::optional<FtpsFiles>& tls)
    : RealFtpServer("tkvdemo", "demo2026") {
  // Up to three tries, each with fresh ports, since a chosen port may be taken before the server
  // binds it. A fixed port or a missing program ends the tries.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChoosePorts(port);
    // The script reads six values from sys.argv[1:7]. With TLS, the certificate and the key follow
    // as two more values, which the script's length test picks up.
    std::vector<std::string> arguments = {
        "-c",   kPyFtpdScript, std::to_string(Port()),         Root(),
        User(), Password(),    std::to_string(PassiveFirst()), std::to_string(PassiveLast())};
    if (tls) {
      arguments.push_back(tls->certificate);
      arguments.push_back(tls->key);
    }
    Launch("/usr/bin/python3", arguments);
    // Python's error for a missing module becomes a failure that names the packages.
    if (Error().find("No module named") != std::string::npos)
      Fail(
          "pyftpdlib or python3-openssl is not installed for /usr/bin/python3 (scripts/deps "
          "test installs them)");
    if (Running() || port != 0 || Error().find("not installed") != std::string::npos) break;
  }
}

VsftpdServer::VsftpdServer(std::uint16_t port, const std::optional<FtpsFiles>& tls)
    : RealFtpServer("anonymous", "demo2026") {
  if (geteuid() != 0) {
    Fail("vsftpd needs to run as root here (it changes to its unprivileged users)");
    return;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChoosePorts(port);
    const std::string config = WorkFolder() + "/vsftpd.conf";
    // The configuration is rewritten on each try with the new ports.
    std::ofstream out(config, std::ios::trunc);
    out << "listen=YES\n"
           "listen_ipv6=NO\n"
           "listen_address=127.0.0.1\n"
           "listen_port="
        << Port()
        << "\n"
           "background=NO\n"
           "anonymous_enable=YES\n"
           "local_enable=NO\n"
           "write_enable=NO\n"
           "anon_root="
        << Root()
        << "\n"
           "pasv_enable=YES\n"
           "pasv_address=127.0.0.1\n"
           "pasv_min_port="
        << PassiveFirst() << "\npasv_max_port=" << PassiveLast()
        << "\n"
           "port_enable=YES\n"
           "connect_from_port_20=NO\n"
           "seccomp_sandbox=NO\n"
           "isolate=NO\n"
           "isolate_network=NO\n"
           "xferlog_enable=NO\n"
           "syslog_enable=NO\n"
           "max_per_ip=0\n"
           "max_clients=0\n";
    // With TLS, anonymous logins and their data must use it.
    if (tls)
      out << "ssl_enable=YES\n"
             "allow_anon_ssl=YES\n"
             "force_anon_logins_ssl=YES\n"
             "force_anon_data_ssl=YES\n"
             "rsa_cert_file="
          << tls->certificate << "\nrsa_private_key_file=" << tls->key << "\n";
    out.close();
    Launch("/usr/sbin/vsftpd", {config});
    if (Running() || port != 0 || Error().find("not installed") != std::string::npos) break;
  }
}

namespace {

// The hash of the demo password for the account files of pure-ftpd and
// proftpd, in the SHA-512 form of crypt(3) that both accept.
std::string DemoPasswordHash(const std::string& password) {
  // crypt_r requires its data zeroed before first use, and "$6$" selects SHA-512. A null result,
  // or one not starting with '$', counts as failure and gives an empty string.
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), "$6$tkvtestsalt$", &data);
  return hash != nullptr && hash[0] == '$' ? hash : std::string();
}

// Runs a program to its end with the output sent to log; true when it
// exited with 0.
bool RunToEnd(const std::string& program, std::vector<std::string> arguments,
              const std::string& log) {
  // The program's path also becomes its argv[0].
  arguments.insert(arguments.begin(), program);
  std::vector<char*> args;
  for (std::string& a : arguments)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin comes from /dev/null, stdout is appended to log, and stderr is joined to stdout.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn takes the program path as it is, without a PATH search. A failed spawn returns
  // false without waiting.
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return false;
  int status = 0;
  // True only for a normal exit with status 0; an end by signal counts as failure.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Unpacked(const std::string& package, const std::string& program) {
  return std::string(kUnpackedServersFolder) + "/" + package + "/" + program;
}

// The uid and gid of "nobody", which serve the files of pure-ftpd and proftpd.
constexpr int kNobody = 65534;

}  // namespace

PureFtpdServer::PureFtpdServer(std::uint16_t port, const std::optional<FtpsFiles>& tls)
    : RealFtpServer("tkvdemo", "demo2026") {
  if (geteuid() != 0) {
    Fail("pure-ftpd needs to run as root here (it changes to its virtual user's uid)");
    return;
  }
  const std::string server = Unpacked("pure-ftpd", "usr/sbin/pure-ftpd");
  const std::string pureDb = Unpacked("pure-ftpd", "usr/bin/pure-pw");
  // Both the server and pure-pw must be present before any file is written.
  if (access(server.c_str(), X_OK) != 0 || access(pureDb.c_str(), X_OK) != 0) {
    Fail(server + " is not unpacked (scripts/deps test unpacks it)");
    return;
  }
  // A virtual user's line: name, hash, uid, gid, gecos, then the home
  // folder, whose "/./" ending chroots the user there.
  const std::string passwd = WorkFolder() + "/pureftpd.passwd";
  const std::string database = WorkFolder() + "/pureftpd.pdb";
  {
    std::ofstream out(passwd, std::ios::trunc);
    out << User() << ":" << DemoPasswordHash(Password()) << ":" << kNobody << ":" << kNobody
        << "::" << Root() << "/./::::::::::::\n";
  }
  // pure-pw builds the database from the passwd file. Its output goes to pure-pw.log, whose tail
  // is quoted on failure.
  if (!RunToEnd(pureDb, {"mkdb", database, "-f", passwd}, WorkFolder() + "/pure-pw.log")) {
    Fail("pure-pw mkdb failed: " + ReadTail(WorkFolder() + "/pure-pw.log", 2000));
    return;
  }
  std::vector<std::string> secured;
  if (tls) {
    // Its certificate file holds the key too.
    const std::string both = WorkFolder() + "/pure-ftpd.pem";
    std::ofstream out(both, std::ios::trunc);
    // Key first, then certificate, into one file that only its owner may read.
    out << std::ifstream(tls->key).rdbuf() << std::ifstream(tls->certificate).rdbuf();
    out.close();
    chmod(both.c_str(), 0600);
    secured = {"--tls", "2", "--certfile", both};
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChoosePorts(port);
    std::vector<std::string> arguments = {
        "--bind",
        "127.0.0.1," + std::to_string(Port()),
        "--login",
        "puredb:" + database,
        "--noanonymous",
        "--dontresolve",
        "--chrooteveryone",
        "--minuid",
        "1",
        "--maxclientsnumber",
        "50",
        "--maxclientsperip",
        "50",
        "--passiveportrange",
        std::to_string(PassiveFirst()) + ":" + std::to_string(PassiveLast()),
        "--forcepassiveip",
        "127.0.0.1"};
    arguments.insert(arguments.end(), secured.begin(), secured.end());
    Launch(server, arguments);
    // Here a failed start never ends the tries early, since the program's presence was checked
    // above.
    if (Running() || port != 0) break;
  }
}

ProftpdServer::ProftpdServer(std::uint16_t port, const std::optional<FtpsFiles>& tls)
    : RealFtpServer("tkvdemo", "demo2026") {
  if (geteuid() != 0) {
    Fail("proftpd needs to run as root here (it chroots and changes to its user)");
    return;
  }
  const std::string server = Unpacked("proftpd-core", "usr/sbin/proftpd");
  if (access(server.c_str(), X_OK) != 0) {
    Fail(server + " is not unpacked (scripts/deps test unpacks it)");
    return;
  }
  const std::string tlsModules = Unpacked("proftpd-mod-crypto", "usr/lib/proftpd");
  // mod_tls.so is checked only when TLS is asked for.
  if (tls && access((tlsModules + "/mod_tls.so").c_str(), R_OK) != 0) {
    Fail(tlsModules + "/mod_tls.so is not unpacked (scripts/deps test unpacks it)");
    return;
  }
  const std::string users = WorkFolder() + "/proftpd.passwd";
  const std::string groups = WorkFolder() + "/proftpd.group";
  {
    std::ofstream out(users, std::ios::trunc);
    out << User() << ":" << DemoPasswordHash(Password()) << ":" << kNobody << ":" << kNobody
        << "::" << Root() << ":/bin/false\n";
    std::ofstream group(groups, std::ios::trunc);
    // A group file with the single group for nobody's gid, named nogroup as the configuration's
    // Group line expects.
    group << "nogroup:x:" << kNobody << ":\n";
  }
  // proftpd refuses account files that others may read.
  chmod(users.c_str(), 0600);
  chmod(groups.c_str(), 0600);
  // The same retry with fresh ports as the other launchers, rewriting the configuration each time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ChoosePorts(port);
    const std::string config = WorkFolder() + "/proftpd.conf";
    std::ofstream out(config, std::ios::trunc);
    out << "ServerType standalone\n"
           "ServerName \"TKV test\"\n"
           "DefaultAddress 127.0.0.1\n"
           "SocketBindTight on\n"
           "UseIPv6 off\n"
           "Port "
        << Port() << "\nPassivePorts " << PassiveFirst() << " " << PassiveLast()
        << "\n"
           "User nobody\n"
           "Group nogroup\n"
           "AuthOrder mod_auth_file.c\n"
           "AuthUserFile "
        << users << "\nAuthGroupFile " << groups
        << "\n"
           "RequireValidShell off\n"
           "UseFtpUsers off\n"
           "DefaultRoot ~\n"
           "PidFile "
        << WorkFolder() << "/proftpd.pid\nScoreboardFile " << WorkFolder()
        << "/proftpd.scoreboard\n"
           "DelayTable none\n"
           "WtmpLog off\n"
           "UseReverseDNS off\n"
           "TransferLog none\n"
           "MaxInstances 50\n"
           "<Limit WRITE>\n"
           "  DenyAll\n"
           "</Limit>\n";
    // With TLS, the module is loaded from the unpacked folder and TLS is required for sessions.
    if (tls)
      out << "ModulePath " << tlsModules
          << "\n"
             "LoadModule mod_tls.c\n"
             "TLSEngine on\n"
             "TLSRequired on\n"
             "TLSProtocol TLSv1.2 TLSv1.3\n"
             "TLSLog "
          << WorkFolder() << "/proftpd-tls.log\nTLSECCertificateFile " << tls->certificate
          << "\nTLSECCertificateKeyFile " << tls->key << "\n";
    out.close();
    // -n keeps proftpd in the foreground, so the pid Launch holds stays the server's own.
    Launch(server, {"-n", "-q", "-c", config});
    if (Running() || port != 0) break;
  }
}

}  // namespace ftptest
