/*
 * Runs the client side of TLS through OpenSSL over a socket descriptor that the caller owns. One
 * lazily built context serves every Channel. Create gives each connection its own SSL, attached to
 * a BIO whose send and recv never block. Each SSL either checks the chain and host name, or is
 * left unverified and must match a sha256 key pin after the handshake. Callers call Handshake and
 * then Read, Peek or Write, and repeat a call that returns WantRead or WantWrite. The first
 * failure is kept, and every later call returns Failed. A session taken from CurrentSession can be
 * passed to a later Create so that the connection can resume.
 */
#include "platform/Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

namespace platform::tls {

// Owns one reference to an SSL_SESSION and frees it on destruction. Copying is deleted so that the
// reference is freed exactly once.
class Session {
 public:
  explicit Session(SSL_SESSION* session) : session_(session) {}
  ~Session() { SSL_SESSION_free(session_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  SSL_SESSION* Get() const { return session_; }

 private:
  SSL_SESSION* session_;
};

namespace {

constexpr const char* kPinPrefix = "sha256//";
// 32 bytes are ten groups of three plus two bytes, which makes eleven groups of four characters
// ending in exactly one '='. ValidPin relies on this.
constexpr std::size_t kPinDigestChars = 44;  // base64 of 32 bytes

// The descriptor's BIO: plain send and recv, with MSG_NOSIGNAL so that a
// peer gone away is an error of the write, never a SIGPIPE for the program.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  // MSG_DONTWAIT keeps the send from blocking whatever the descriptor's mode. A retry flag makes
  // OpenSSL report SSL_ERROR_WANT_WRITE, which Outcome turns into Step::WantWrite.
  const ssize_t n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  // A result of 0 sets no retry flag, so OpenSSL takes it as the end of the stream rather than as
  // a reason to wait.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// The socket BIO's own control (the descriptor, flush, close flag) with
// the reads and writes above.
const BIO_METHOD* SocketMethod() {
  // Built once, on first use. Taking create, destroy and ctrl from BIO_s_socket keeps BIO_set_fd,
  // BIO_get_fd and BIO_NOCLOSE working as they do for a plain socket BIO. If the build throws, the
  // static stays unset and the next call tries again.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "tkv socket");
    if (m == nullptr) throw std::bad_alloc();
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(m, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
    return m;
  }();
  return method;
}

// One context for every channel: what differs between channels (the host,
// the pin, the session) is set on each connection.
SSL_CTX* Context() {
  // Partial writes let SSL_write_ex report fewer bytes than asked for. The moving-buffer mode lets
  // a write that returned WantWrite be repeated from another address holding the same bytes. With
  // IGNORE_UNEXPECTED_EOF, a peer that drops the connection without close_notify shows up as
  // SSL_ERROR_ZERO_RETURN.
  static SSL_CTX* const context = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) throw std::bad_alloc();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The sessions are kept by their callers, per server, not in a cache.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Without a readable store every chain is untrusted, which the
    // handshake reports; a pinned key needs no store.
    SSL_CTX_set_default_verify_paths(c);
    return c;
  }();
  return context;
}

// The library's queued errors as one line, the queue emptied.
std::string QueuedErrors() {
  std::string text;
  // ERR_get_error returns 0 once the queue is empty. A message longer than 255 characters is cut
  // short.
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> line{};
    ERR_error_string_n(code, line.data(), line.size());
    if (!text.empty()) text += "; ";
    text += line.data();
  }
  return text;
}

bool IsAddress(const std::string& host) {
  in_addr address{};
  // Only IPv4 literals count as addresses here; any other host takes the name path in Create.
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::string PinOfKey(X509* certificate) {
  unsigned char* der = nullptr;
  // i2d_X509_PUBKEY allocates der because it is passed as null. The pin hashes the
  // SubjectPublicKeyInfo rather than the whole certificate, so a new certificate that keeps the
  // same key keeps the same pin.
  const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (length <= 0) return {};
  std::array<unsigned char, 32> digest{};
  unsigned int digestLength = 0;
  const bool hashed = EVP_Digest(der, static_cast<std::size_t>(length), digest.data(),
                                 &digestLength, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  if (!hashed || digestLength != digest.size()) return {};
  std::array<unsigned char, kPinDigestChars + 1> text{};
  // EVP_EncodeBlock writes the 44 characters plus a terminating NUL, which is why the array has
  // one extra element.
  EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return kPinPrefix + std::string(reinterpret_cast<const char*>(text.data()), kPinDigestChars);
}

}  // namespace

int FailureError(Failure failure) {
  switch (failure) {
    case Failure::None:
      return 0;
    case Failure::Handshake:
      return kErrorHandshake;
    case Failure::Untrusted:
      return kErrorUntrusted;
    case Failure::WrongName:
      return kErrorWrongName;
    case Failure::WrongPin:
      return kErrorWrongPin;
    case Failure::Connection:
      return kErrorConnection;
    case Failure::BadSettings:
      return kErrorSettings;
  }
  // Reached only for a value outside the enumerators.
  return kErrorConnection;
}

const char* ErrorText(int code) {
  // Either sign of a code gives the same text: -kErrorUntrusted reads like kErrorUntrusted.
  // Unknown codes give nullptr.
  switch (code < 0 ? -code : code) {
    case kErrorHandshake:
      return "The secure connection could not be set up";
    case kErrorUntrusted:
      return "The server's certificate is not from a trusted authority";
    case kErrorWrongName:
      return "The server's certificate is for another host";
    case kErrorWrongPin:
      return "The server's key is not the pinned key";
    case kErrorConnection:
      return "The secure connection failed";
    case kErrorSettings:
      return "The pinned key is not of the form sha256//<base64>";
    default:
      return nullptr;
  }
}

bool ValidPin(const std::string& pin) {
  const std::size_t prefix = std::strlen(kPinPrefix);
  // The length must be 8 + 44 = 52. The loop covers indices 8 to 50 and leaves out the final '='
  // checked here.
  if (pin.size() != prefix + kPinDigestChars || pin.compare(0, prefix, kPinPrefix) != 0 ||
      pin.back() != '=')
    return false;
  for (std::size_t i = prefix; i + 1 < pin.size(); ++i) {
    const char c = pin[i];
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (!digit) return false;
  }
  return true;
}

std::string PinOfCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::bad_alloc();
  // Only the first PEM certificate in the text is read. Clearing the queue afterwards stops parse
  // errors from surfacing in a later QueuedErrors.
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (certificate == nullptr) return {};
  std::string pin = PinOfKey(certificate);
  X509_free(certificate);
  return pin;
}

// After SSL_set_bio the SSL owns the BIO, so SSL_free releases both. The descriptor stays open
// because of BIO_NOCLOSE.
struct Channel::Impl {
  SSL* ssl = nullptr;
  std::string pin;
  ~Impl() { SSL_free(ssl); }
};

Channel::Channel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Channel::~Channel() = default;

std::unique_ptr<Channel> Channel::Create(int fd, const Settings& settings, const SessionRef& resume,
                                         Failure& failure) {
  failure = Failure::None;
  // An empty pin selects chain verification. A malformed pin is rejected before anything is
  // allocated.
  if (!settings.pin.empty() && !ValidPin(settings.pin)) {
    failure = Failure::BadSettings;
    return nullptr;
  }
  // Clearing the queue first means that errors read later belong to this connection.
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->ssl = SSL_new(Context());
  if (impl->ssl == nullptr) throw std::bad_alloc();
  SSL* ssl = impl->ssl;
  impl->pin = settings.pin;
  const bool address = IsAddress(settings.host);
  BIO* bio = BIO_new(SocketMethod());
  if (bio == nullptr) throw std::bad_alloc();
  // The caller must keep fd open for as long as the Channel exists, and closing it is the caller's
  // job.
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  bool ready = true;
  // A name goes out as the server name, so that a server with several
  // names can choose the certificate; an address may not (RFC 6066, 3).
  if (ready && !address && !settings.host.empty())
    ready = SSL_set_tlsext_host_name(ssl, settings.host.c_str()) == 1;
  if (ready && settings.pin.empty()) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // With this flag "*.example.com" still matches, but a partial label such as "w*.example.com"
    // does not. An address is matched against the certificate's IP entries and a name against its
    // DNS names.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ready = address ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) == 1
                    : SSL_set1_host(ssl, settings.host.c_str()) == 1;
  } else if (ready) {
    // The pin decides once the handshake is over; the chain is not asked.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  // The session is only offered; the server may decline it, and Resumed reports which happened.
  if (ready && resume) ready = SSL_set_session(ssl, resume->Get()) == 1;
  if (!ready) {
    failure = Failure::BadSettings;
    ERR_clear_error();
    return nullptr;
  }
  // Client mode makes the first SSL_do_handshake send the ClientHello.
  SSL_set_connect_state(ssl);
  return std::unique_ptr<Channel>(new Channel(std::move(impl)));
}

// Keeps only the first failure and its detail, so a follow-on error cannot hide the cause.
Step Channel::Fail(Failure failure, std::string detail) {
  if (failure_ == Failure::None) {
    failure_ = failure;
    detail_ = std::move(detail);
  }
  return Step::Failed;
}

Step Channel::Outcome(int result, const char* what) {
  const int error = SSL_get_error(impl_->ssl, result);
  // errno is captured before QueuedErrors can change it. Handshake and Move set it to 0 before
  // their call, so 0 here means there was no system error.
  const int systemError = errno;
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      // Once the handshake is done, a close is an orderly end and is not recorded as a failure.
      return handshakeDone_ ? Step::Closed
                            : Fail(Failure::Handshake, "closed during the handshake");
    case SSL_ERROR_SYSCALL: {
      std::string detail = QueuedErrors();
      if (detail.empty())
        detail = systemError != 0 ? std::strerror(systemError) : "end of the connection";
      if (!handshakeDone_) return Fail(Failure::Handshake, std::string(what) + ": " + detail);
      return Fail(Failure::Connection, std::string(what) + ": " + detail);
    }
    default: {
      std::string detail = QueuedErrors();
      if (!handshakeDone_) {
        // Name mismatches are reported first, any other verify error counts as Untrusted, and
        // everything else is a handshake failure with the queued errors.
        const long verify = SSL_get_verify_result(impl_->ssl);
        if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
          return Fail(Failure::WrongName, X509_verify_cert_error_string(verify));
        if (verify != X509_V_OK)
          return Fail(Failure::Untrusted, X509_verify_cert_error_string(verify));
        return Fail(Failure::Handshake, std::string(what) + ": " + detail);
      }
      return Fail(Failure::Connection, std::string(what) + ": " + detail);
    }
  }
}

bool Channel::CheckPin() {
  // Without a pin, the chain and name were already checked during the handshake.
  if (impl_->pin.empty()) return true;
  X509* certificate = SSL_get1_peer_certificate(impl_->ssl);
  if (certificate == nullptr) return false;
  const std::string pin = PinOfKey(certificate);
  X509_free(certificate);
  return !pin.empty() && pin == impl_->pin;
}

Step Channel::Handshake() {
  if (failure_ != Failure::None) return Step::Failed;
  if (handshakeDone_) return Step::Done;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(impl_->ssl);
  if (result != 1) return Outcome(result, "handshake");
  // On a mismatch handshakeDone_ stays false, so Shutdown sends nothing on this channel.
  if (!CheckPin()) return Fail(Failure::WrongPin, "the certificate's key is not the pinned one");
  handshakeDone_ = true;
  return Step::Done;
}

std::size_t Channel::Move(std::size_t size, Step& step, const char* what,
                          int (*call)(SSL*, void*, std::size_t, std::size_t*), void* buffer) {
  if (failure_ != Failure::None) {
    step = Step::Failed;
    return 0;
  }
  // A zero size returns Done without calling OpenSSL, even when data is waiting.
  if (size == 0) {
    step = Step::Done;
    return 0;
  }
  ERR_clear_error();
  errno = 0;
  std::size_t moved = 0;
  const int result = call(impl_->ssl, buffer, size, &moved);
  // On WantRead or WantWrite nothing has moved, and the same call must be repeated later. A Done
  // write may report fewer bytes than size because partial writes are enabled.
  step = result == 1 ? Step::Done : Outcome(result, what);
  return result == 1 ? moved : 0;
}

std::size_t Channel::Read(void* buffer, std::size_t size, Step& step) {
  return Move(size, step, "receive", SSL_read_ex, buffer);
}

std::size_t Channel::Peek(void* buffer, std::size_t size, Step& step) {
  return Move(size, step, "receive", SSL_peek_ex, buffer);
}

std::size_t Channel::Write(const void* buffer, std::size_t size, Step& step) {
  // SSL_write_ex takes its bytes as const; the common step passes them on
  // unchanged.
  return Move(
      size, step, "send",
      [](SSL* ssl, void* data, std::size_t n, std::size_t* written) {
        // A lambda with no captures converts to the plain function pointer that Move takes.
        return SSL_write_ex(ssl, data, n, written);
      },
      const_cast<void*>(buffer));
}

std::size_t Channel::Pending() const {
  // Counts decrypted bytes already buffered, which can be read without waiting on the socket.
  const int pending = SSL_pending(impl_->ssl);
  return pending > 0 ? static_cast<std::size_t>(pending) : 0;
}

void Channel::Shutdown() {
  // Sends close_notify at most once, and only after a successful handshake with no failure. It
  // does not wait for the peer's reply, and errors are discarded.
  if (shutdownSent_ || !handshakeDone_ || failure_ != Failure::None) return;
  shutdownSent_ = true;
  ERR_clear_error();
  SSL_shutdown(impl_->ssl);
  ERR_clear_error();
}

SessionRef Channel::CurrentSession() const {
  if (!handshakeDone_) return nullptr;
  SSL_SESSION* session = SSL_get1_session(impl_->ssl);
  if (session == nullptr) return nullptr;
  // Sessions that cannot be resumed are not handed out. Under TLS 1.3 this can hold until a ticket
  // has been read after the handshake.
  if (SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return std::make_shared<const Session>(session);
}

bool Channel::Resumed() const {
  // True only when the server accepted the session offered in Create.
  return handshakeDone_ && SSL_session_reused(impl_->ssl) == 1;
}

std::string Channel::Version() const {
  // Gives a name such as "TLSv1.3", or an empty string before the handshake is done.
  return handshakeDone_ ? SSL_get_version(impl_->ssl) : "";
}

}  // namespace platform::tls
