// The client's retrieve block hook: what a caller hashes while a file
// arrives is exactly the file, in order, and only a retrieve's bytes.
#include <gtest/gtest.h>

#include <string>

#include "FtpClientSupport.h"

namespace {

using ftp_test::FtpClientTest;
using ftptest::ScriptedFtpServer;

class RetrieveBlockTest : public FtpClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RetrieveBlockTest, BlocksAreTheFileInOrderBeforeTheTransferIsReported) {
  ScriptedFtpServer server;
  // Three megabytes and five bytes, so the retrieve should arrive as several blocks, and the odd
  // tail checks that a last short block is delivered too.
  const std::string bytes = Pattern(3 * 1024 * 1024 + 5);
  server.SetFile("big.bin", bytes);
  server.SetListing("NLST", "big.bin\r\n");
  std::string seen;
  int calls = 0;
  // Each block is appended to seen and counted, so the test can tell that a listing gives no
  // blocks while a retrieve gives several, each one non-empty.
  client->OnRetrieveBlock = [&](const char* block, std::size_t count) {
    ASSERT_GT(count, 0u);
    seen.append(block, count);
    ++calls;
  };
  std::string seenAtReport;
  const auto recordStatus = client->OnFtpStatus;
  // Wraps the fixture's status handler instead of replacing it, so the events that Has and Joined
  // read still arrive; the copy taken at scTransferOK holds whatever blocks had arrived when the
  // transfer was reported.
  client->OnFtpStatus = [&](TObject* sender, TFtpStatusCode code, const char* info) {
    if (code == scTransferOK) seenAtReport = seen;
    recordStatus(sender, code, info);
  };
  LogIn(server.Port());
  client->SetPassiveMode(GetParam());
  ASSERT_TRUE(client->ListDir("", false));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  EXPECT_EQ(calls, 0) << "a listing is no retrieve";
  // Drops the listing's events, so Has below can only match an event from the retrieve.
  client->Events.clear();
  ASSERT_TRUE(client->Retrieve("big.bin", "big.bin", rmReplace));
  ASSERT_TRUE(PumpToOutcome()) << Joined();
  ASSERT_TRUE(client->Has("status 8")) << Joined();
  EXPECT_GT(calls, 1);
  EXPECT_TRUE(seenAtReport == bytes) << "seen " << seenAtReport.size() << " of " << bytes.size();
  EXPECT_TRUE(ReadFile("big.bin") == bytes);
}

// The name generator turns the bool into Passive or Active in the test names.
INSTANTIATE_TEST_SUITE_P(Modes, RetrieveBlockTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

}  // namespace
