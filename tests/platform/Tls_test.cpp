// The TLS channel against openssl s_server and against peers that are no
// TLS servers, over real loopback connections.
#include "platform/Tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/TlsPeers.h"

namespace {

using platform::tls::Channel;
using platform::tls::Failure;
using platform::tls::SessionRef;
using platform::tls::Settings;
using platform::tls::Step;

// Owns one descriptor and closes it on destruction when it is not negative. Copying is deleted so
// that no descriptor is closed twice.
class Fd {
 public:
  // The default of -1 means nothing is owned, so a failed ConnectTo, which gives -1, is never
  // closed here.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A connected descriptor to 127.0.0.1:port, non-blocking from then on.
int ConnectTo(int port) {
  // SOCK_CLOEXEC keeps this descriptor out of any program this process later executes.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  // Connects while the socket still blocks, so the call returns only once the connection is made.
  // The socket becomes non-blocking only afterwards, so Channel steps report WantRead or WantWrite
  // instead of stalling. On failure the socket is closed and -1 is returned, which each test
  // asserts against.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Repeats a step, waiting for the readiness it asks for, until it is no
// longer a wait (or ten seconds have gone).
template <typename StepFn>
Step Drive(int fd, StepFn step) {
  // The deadline is checked only after a step, so at least one step always runs. On timeout the
  // last waiting step is returned, and callers comparing it with Done or Failed then fail.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const Step s = step();
    if (s != Step::WantRead && s != Step::WantWrite) return s;
    if (std::chrono::steady_clock::now() > deadline) return s;
    // Waits at most 100 ms for the readiness the step asked for. The poll result is ignored: the
    // loop simply tries the step again, so the timeout only paces the retries.
    pollfd p{fd, static_cast<short>(s == Step::WantRead ? POLLIN : POLLOUT), 0};
    poll(&p, 1, 100);
  }
}

// Sends the whole line, then reads until the answer ends in a newline. A step other than Done is
// folded into the returned text as its number, so an EXPECT_EQ on the answer also shows where the
// exchange stopped.
std::string ExchangeLine(Channel& channel, int fd, const std::string& line) {
  // Write and Read report their outcome through this shared out-parameter, and each lambda hands
  // it back to Drive.
  Step step = Step::Done;
  std::size_t written = 0;
  while (written < line.size()) {
    const Step s = Drive(fd, [&] {
      // Adds whatever Write reports as taken on every try, including tries that end in a wait, so
      // a resumed write starts at the right byte.
      written += channel.Write(line.data() + written, line.size() - written, step);
      return step;
    });
    if (s != Step::Done) return "(send: step " + std::to_string(static_cast<int>(s)) + ")";
  }
  std::string answer;
  while (answer.empty() || answer.back() != '\n') {
    char buffer[256];
    std::size_t n = 0;
    const Step s = Drive(fd, [&] {
      n = channel.Read(buffer, sizeof buffer, step);
      return step;
    });
    if (s != Step::Done)
      return answer + "(receive: step " + std::to_string(static_cast<int>(s)) + ")";
    // n holds the count from the last Read, the one that ended with Done.
    answer.append(buffer, n);
  }
  return answer;
}

class TlsChannelTest : public ::testing::Test {
 protected:
  // Trusts the test authority once, before any case runs, so that certificates signed by it
  // verify.
  static void SetUpTestSuite() { TlsCertificates::TrustTestAuthority(); }

  // Create reports its failure through an out-parameter. A failure other than None is recorded
  // here, but the pointer is still returned for the caller to assert on.
  static std::unique_ptr<Channel> Make(int fd, const Settings& settings,
                                       const SessionRef& resume = nullptr) {
    Failure failure = Failure::None;
    auto channel = Channel::Create(fd, settings, resume, failure);
    EXPECT_EQ(failure, Failure::None);
    return channel;
  }
};

struct IdentityCase {
  const char* name;
  const char* certificate;
  const char* host;
  const char* pinOf;  // the certificate whose pin is set, or nullptr
  Failure expected;
};

// gtest prints a parameter through this function, so a failing case shows its name instead of raw
// bytes.
void PrintTo(const IdentityCase& c, std::ostream* out) {
  *out << c.name;
}

class TlsIdentityTest : public TlsChannelTest,
                        public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(TlsIdentityTest, HandshakeChecksTheServer) {
  const IdentityCase& c = GetParam();
  TlsEchoServer server(c.certificate);
  ASSERT_NE(server.Port(), 0);
  Fd fd(ConnectTo(server.Port()));
  ASSERT_GE(fd.Get(), 0);
  // An empty pin string means no pin is set. Otherwise the pin is the one computed by command for
  // the named certificate.
  Settings settings{c.host, c.pinOf ? TlsCertificates::Get().PinByCommand(c.pinOf) : ""};
  auto channel = Make(fd.Get(), settings);
  ASSERT_TRUE(channel);
  const Step step = Drive(fd.Get(), [&] { return channel->Handshake(); });
  EXPECT_EQ(channel->LastFailure(), c.expected) << channel->Detail();
  if (c.expected == Failure::None) {
    ASSERT_EQ(step, Step::Done);
    EXPECT_EQ(ExchangeLine(*channel, fd.Get(), "hello\n"), "olleh\n");
    const std::string version = channel->Version();
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
  } else {
    EXPECT_EQ(step, Step::Failed);
    EXPECT_FALSE(channel->HandshakeDone());
    // A failed channel stays failed.
    EXPECT_EQ(channel->Handshake(), Step::Failed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TlsIdentityTest,
    ::testing::Values(IdentityCase{"TrustedForTheAddress", TlsCertificates::Signed, "127.0.0.1",
                                   nullptr, Failure::None},
                      IdentityCase{"TrustedForTheName", TlsCertificates::Signed, "localhost",
                                   nullptr, Failure::None},
                      IdentityCase{"TrustedForAnotherName", TlsCertificates::Foreign, "127.0.0.1",
                                   nullptr, Failure::WrongName},
                      IdentityCase{"TrustedButNotForThisName", TlsCertificates::Signed,
                                   "other.invalid", nullptr, Failure::WrongName},
                      IdentityCase{"TrustedButNotForThisAddress", TlsCertificates::Signed,
                                   "127.0.0.2", nullptr, Failure::WrongName},
                      IdentityCase{"SelfSignedWithoutPin", TlsCertificates::Self, "127.0.0.1",
                                   nullptr, Failure::Untrusted},
                      IdentityCase{"SelfSignedWithItsPin", TlsCertificates::Self, "127.0.0.1",
                                   TlsCertificates::Self, Failure::None},
                      IdentityCase{"SelfSignedWithAnotherPin", TlsCertificates::Self, "127.0.0.1",
                                   TlsCertificates::Signed, Failure::WrongPin},
                      IdentityCase{"PinnedKeyNeedsNoName", TlsCertificates::Foreign, "127.0.0.1",
                                   TlsCertificates::Foreign, Failure::None},
                      IdentityCase{"TrustedWithAnotherPin", TlsCertificates::Signed, "127.0.0.1",
                                   TlsCertificates::Self, Failure::WrongPin}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(TlsChannelTest, PinIsReadAsCurlsDocumentationMakesIt) {
  const TlsCertificates& c = TlsCertificates::Get();
  for (const char* name : {TlsCertificates::Signed, TlsCertificates::Self}) {
    // Checks the library's pin against the one computed by command for the same PEM file, for both
    // a signed and a self-signed certificate.
    const std::string pin = platform::tls::PinOfCertificate(c.Text(std::string(name) + ".pem"));
    EXPECT_EQ(pin, c.PinByCommand(name)) << name;
    EXPECT_TRUE(platform::tls::ValidPin(pin)) << pin;
  }
  // Text that holds no certificate gives an empty pin, not an error.
  EXPECT_EQ(platform::tls::PinOfCertificate("no certificate"), "");
}

TEST_F(TlsChannelTest, MalformedPinIsRefusedBeforeAnyConnection) {
  const std::string good = TlsCertificates::Get().PinByCommand(TlsCertificates::Self);
  // The pins are, in order: an empty hash, a too-short hash, an upper-case prefix, one character
  // dropped, an extra '=', the right length with non-base64 characters, and another algorithm's
  // prefix. The substr(8) strips the eight characters of "sha256//".
  for (const std::string& pin :
       {std::string("sha256//"), std::string("sha256//abc="), "SHA256//" + good.substr(8),
        good.substr(0, good.size() - 1), good + "=", "sha256//" + std::string(43, '*') + "=",
        std::string("sha1//") + good.substr(8)}) {
    EXPECT_FALSE(platform::tls::ValidPin(pin)) << pin;
    Failure failure = Failure::None;
    // With a descriptor of -1, a nullptr and BadSettings show that the pin is rejected before the
    // descriptor is ever used.
    EXPECT_EQ(Channel::Create(-1, Settings{"127.0.0.1", pin}, nullptr, failure), nullptr) << pin;
    EXPECT_EQ(failure, Failure::BadSettings) << pin;
  }
}

TEST_F(TlsChannelTest, SecondConnectionResumesTheFirstsSession) {
  TlsEchoServer server(TlsCertificates::Signed, 2);
  ASSERT_NE(server.Port(), 0);
  const Settings settings{"127.0.0.1", ""};
  SessionRef session;
  {
    Fd fd(ConnectTo(server.Port()));
    auto first = Make(fd.Get(), settings);
    ASSERT_EQ(Drive(fd.Get(), [&] { return first->Handshake(); }), Step::Done) << first->Detail();
    EXPECT_FALSE(first->Resumed());
    // TLS 1.3 sends its tickets after the handshake: they are read with the
    // first answer, and the session is taken after it.
    EXPECT_EQ(ExchangeLine(*first, fd.Get(), "one\n"), "eno\n");
    // The session is taken only after the first answer has been read.
    session = first->CurrentSession();
    ASSERT_TRUE(session);
    // Shuts the channel down, and the scope then closes the descriptor before the second
    // connection starts.
    first->Shutdown();
  }
  Fd fd(ConnectTo(server.Port()));
  // Passes the saved session, so the second handshake can resume it instead of making a full one.
  auto second = Make(fd.Get(), settings, session);
  ASSERT_EQ(Drive(fd.Get(), [&] { return second->Handshake(); }), Step::Done) << second->Detail();
  EXPECT_TRUE(second->Resumed());
  EXPECT_EQ(ExchangeLine(*second, fd.Get(), "two\n"), "owt\n");
}

// A listener on 127.0.0.1 whose one caller the test itself takes.
class PlainPeer {
 public:
  // Binds to port 0 on loopback and reads the chosen port back with getsockname. The backlog of
  // one holds the single connection the test makes.
  PlainPeer() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_.Get(), 1);
    getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  int Port() const { return port_; }
  // A connection waits in the backlog until it is accepted, so ConnectTo can finish before Accept
  // is called without either side stalling.
  int Accept() { return accept(listener_.Get(), nullptr, nullptr); }

 private:
  Fd listener_;
  int port_ = 0;
};

TEST_F(TlsChannelTest, PeerThatClosesDuringTheHandshakeFailsIt) {
  PlainPeer peer;
  Fd fd(ConnectTo(peer.Port()));
  // Closes the accepted side at once, so the client's handshake meets the end of the stream.
  close(peer.Accept());
  auto channel = Make(fd.Get(), Settings{"127.0.0.1", ""});
  EXPECT_EQ(Drive(fd.Get(), [&] { return channel->Handshake(); }), Step::Failed);
  EXPECT_EQ(channel->LastFailure(), Failure::Handshake);
  EXPECT_FALSE(channel->Detail().empty());
}

TEST_F(TlsChannelTest, PeerThatAnswersInClearTextFailsTheHandshake) {
  PlainPeer peer;
  Fd fd(ConnectTo(peer.Port()));
  Fd accepted(peer.Accept());
  // Answers in clear text, as a plain-text service greets its callers, instead of sending a TLS
  // record.
  const std::string clear = "220 Service ready\r\n331 Password required\r\n";
  ASSERT_EQ(send(accepted.Get(), clear.data(), clear.size(), 0),
            static_cast<ssize_t>(clear.size()));
  auto channel = Make(fd.Get(), Settings{"127.0.0.1", ""});
  EXPECT_EQ(Drive(fd.Get(), [&] { return channel->Handshake(); }), Step::Failed);
  EXPECT_EQ(channel->LastFailure(), Failure::Handshake);
  // Nothing of the clear text reaches a reader.
  char buffer[64];
  Step step = Step::Done;
  // After a failed handshake a Read yields no bytes and reports Failed.
  EXPECT_EQ(channel->Read(buffer, sizeof buffer, step), 0u);
  EXPECT_EQ(step, Step::Failed);
}

TEST_F(TlsChannelTest, PeersEndAfterItsAnswerReadsAsClosed) {
  // The test expects an answer that begins "HTTP/1.0 200", followed by the peer closing the
  // connection.
  TlsEchoServer server(TlsCertificates::Signed, 1, "-www");
  ASSERT_NE(server.Port(), 0);
  Fd fd(ConnectTo(server.Port()));
  auto channel = Make(fd.Get(), Settings{"127.0.0.1", ""});
  ASSERT_EQ(Drive(fd.Get(), [&] { return channel->Handshake(); }), Step::Done);
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  Step step = Step::Done;
  std::size_t written = 0;
  while (written < request.size())
    ASSERT_EQ(Drive(fd.Get(),
                    [&] {
                      written +=
                          channel->Write(request.data() + written, request.size() - written, step);
                      return step;
                    }),
              Step::Done);
  std::string answer;
  Step last = Step::Done;
  // Keeps reading while each Drive ends in Done. The loop stops on the first other step, which the
  // test expects to be Closed.
  while (last == Step::Done) {
    char buffer[4096];
    std::size_t n = 0;
    last = Drive(fd.Get(), [&] {
      n = channel->Read(buffer, sizeof buffer, step);
      return step;
    });
    // Appends even after the final step, using the count from that step's last Read.
    answer.append(buffer, n);
  }
  EXPECT_EQ(last, Step::Closed) << channel->Detail();
  EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer.substr(0, 80);
  // Once the peer has closed, no decrypted bytes may be left buffered in the channel.
  EXPECT_EQ(channel->Pending(), 0u);
}

}  // namespace
