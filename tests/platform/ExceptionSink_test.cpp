// The exception sink: its default, an installed sink, and the scope that
// puts the earlier one back.
#include "platform/ExceptionSink.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The component model is above this library; the sink only passes the
// pointer on, so any address serves as a sender here.
TObject* const kSender = reinterpret_cast<TObject*>(0x1000);

template <class Raise>
void ReportFrom(Raise raise) {
  try {
    raise();
  } catch (...) {
    platform::ReportException(kSender);
  }
}

TEST(ExceptionSinkTest, WithoutASinkTheMessageGoesToStandardError) {
  testing::internal::CaptureStderr();
  ReportFrom([] { throw std::runtime_error("Cannot open C:\\Program_TKV"); });
  ReportFrom([] { throw 42; });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot open C:\\Program_TKV\nAn unknown error occurred\n");
}

TEST(ExceptionSinkTest, AnInstalledSinkGetsTheSenderAndMayLookAtTheException) {
  std::vector<std::string> seen;
  testing::internal::CaptureStderr();
  {
    const platform::TExceptionSinkScope outer([&](TObject* sender) {
      EXPECT_EQ(sender, kSender);
      try {
        throw;
      } catch (const std::exception& e) {
        seen.push_back(std::string("outer ") + e.what());
      }
    });
    {
      const platform::TExceptionSinkScope inner([&](TObject*) { seen.push_back("inner"); });
      ReportFrom([] { throw std::runtime_error("first"); });
    }
    ReportFrom([] { throw std::runtime_error("second"); });
  }
  ReportFrom([] { throw std::runtime_error("third"); });
  EXPECT_EQ(seen, (std::vector<std::string>{"inner", "outer second"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "third\n");
}

}  // namespace
