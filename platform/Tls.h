// TLS in the client role over a connected, non-blocking stream descriptor:
// the secured connections of the socket library (platform/winsock). The
// project's only user of libssl; callers see plaintext and the three answers
// of a non-blocking step (done, wants to read, wants to write).
//
// The server's identity is checked in one of two ways, chosen by Settings:
//   - without a pin, its certificate chain must lead to a certificate of
//     the system's store and name Settings::host (a DNS name, or an IPv4
//     address in dotted form, which must stand in the certificate as an IP
//     address);
//   - with a pin ("sha256//" and the base64 of the SHA-256 of the
//     certificate's DER SubjectPublicKeyInfo, as curl's --pinnedpubkey
//     takes it), only that key is accepted, whoever signed it and whatever
//     it names: the vendor's own self-signed certificate.
// TLS 1.2 is the least version offered; renegotiation is refused.
//
// A connection that ends without the peer's close_notify reads as an
// ordinary end: the FTP server's final reply on the protected control
// connection says whether a transfer was whole, and many servers close
// their data connections that way.
//
// Ownership: a Channel belongs to the socket it secures; the descriptor
// stays the socket's. A Session may outlive its Channel and be offered to
// any number of later channels to the same server.
//
// Threads: one Channel is used by one thread at a time; different channels
// may be used on different threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// OpenSSL's connection, named only for the private step of Channel.
struct ssl_st;

namespace platform::tls {

// What a step of a channel came to. Failed leaves the reason in Failure()
// and Detail().
enum class Step { Done, WantRead, WantWrite, Closed, Failed };

// Why a channel failed; each reason has its own socket error number and
// text (see platform/winsock/Winsock.h).
enum class Failure {
  None,
  Handshake,    // the handshake broke off or the peer spoke no TLS
  Untrusted,    // the chain leads to no certificate of the system's store
  WrongName,    // the certificate does not name the host
  WrongPin,     // the certificate's key is not the pinned one
  Connection,   // a TLS error after the handshake
  BadSettings,  // the pin is not "sha256//" and 44 base64 characters
};

// The socket error numbers of the failures (beyond Winsock's own, see
// platform/winsock/Winsock.h) and their texts.
constexpr int kErrorHandshake = 11501;
constexpr int kErrorUntrusted = 11502;
constexpr int kErrorWrongName = 11503;
constexpr int kErrorWrongPin = 11504;
constexpr int kErrorConnection = 11505;
constexpr int kErrorSettings = 11506;
// The number of a failure; 0 for Failure::None.
int FailureError(Failure failure);
// The text of one of the numbers above, negative or not; nullptr for any
// other number.
const char* ErrorText(int code);

struct Settings {
  std::string host;
  std::string pin;
};

// True when pin has the form "sha256//" followed by the base64 of 32 bytes.
bool ValidPin(const std::string& pin);

// The pin of a certificate in PEM form: "sha256//<base64>", empty when the
// text holds no certificate.
std::string PinOfCertificate(const std::string& pem);

class Session;
using SessionRef = std::shared_ptr<const Session>;

class Channel {
 public:
  // Prepares the client side over fd. resume, when set, is offered to the
  // server for resumption. Returns nullptr with failure set when the
  // settings are unusable (Failure::BadSettings) or the library fails.
  static std::unique_ptr<Channel> Create(int fd, const Settings& settings, const SessionRef& resume,
                                         Failure& failure);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Moves the handshake on; Done once it is over and the server's identity
  // checked. Later calls return Done at once.
  Step Handshake();
  bool HandshakeDone() const { return handshakeDone_; }
  // Plaintext in and out. Read returns the count taken (> 0) with Done, or
  // 0 with the step that stops it: WantRead or WantWrite (try again after
  // that readiness), Closed (the peer's end), Failed. Peek is Read without
  // taking. Write returns the count written, possibly less than size.
  std::size_t Read(void* buffer, std::size_t size, Step& step);
  std::size_t Peek(void* buffer, std::size_t size, Step& step);
  std::size_t Write(const void* buffer, std::size_t size, Step& step);
  // Decrypted bytes not yet read: so many reads succeed without the
  // descriptor becoming readable again. Bytes of a record not yet whole do
  // not count; the rest of the record makes the descriptor readable.
  std::size_t Pending() const;
  // Sends close_notify once, without waiting for the peer's.
  void Shutdown();

  // The session as it stands now (TLS 1.3 sends its tickets after the
  // handshake, so take it just before it is needed); null before the
  // handshake is over.
  SessionRef CurrentSession() const;
  // True when the handshake resumed the offered session.
  bool Resumed() const;
  // The protocol version's name ("TLSv1.3"), empty before the handshake.
  std::string Version() const;

  Failure LastFailure() const { return failure_; }
  // The library's own words on the failure, for logs.
  const std::string& Detail() const { return detail_; }

 private:
  struct Impl;
  explicit Channel(std::unique_ptr<Impl> impl);
  Step Fail(Failure failure, std::string detail);
  Step Outcome(int result, const char* what);
  // One read, peek or write of the library (call), with its checks and its
  // outcome; the library's own types stay out of this header.
  std::size_t Move(std::size_t size, Step& step, const char* what,
                   int (*call)(ssl_st*, void*, std::size_t, std::size_t*), void* buffer);
  bool CheckPin();

  std::unique_ptr<Impl> impl_;
  bool handshakeDone_ = false;
  bool shutdownSent_ = false;
  Failure failure_ = Failure::None;
  std::string detail_;
};

}  // namespace platform::tls
