// The installation window on the headless backend, for the window's test
// program only (it links the application library): a fresh folder, the
// message loop, the scripted boxes and the language switch put back
// afterwards. The application is made in SetUp and owns the window, which
// StartWindow creates; both are freed in TearDown, on the main thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "app/uGetUpdateFile.h"
#include "lang/MLBase.h"
#include "platform/Messages.h"
#include "platform/toolkit/Headless.h"
#include "support/TempFolder.h"

class HeadlessWindowTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    platform::ResetMessageLoopForTesting();
    platform::UseHeadlessBackend();
    platform::HeadlessBoxes().Reset();
    application = new TApplication();
  }

  void TearDown() override {
    CloseApplication();
    EXPECT_EQ(WorkList, nullptr) << "FormDestroy frees the work list";
    EXPECT_TRUE(MultiLangRegistry().empty());
    EXPECT_EQ(platform::HeadlessBoxes().Pending(), 0) << "a scripted box was never shown";
    platform::HeadlessBoxes().Reset();
    SwitchAllLanguages(0);
    platform::ResetMessageLoopForTesting();
    TempFolderTest::TearDown();
  }

  TGetUpdateFile* StartWindow(TDistributionServer distribution) {
    window = StartApplication(*application, std::move(distribution));
    return window;
  }

  // Frees the application and with it the window; a subclass that must
  // close something after the window (the socket layer) calls it first.
  void CloseApplication() {
    delete application;
    application = nullptr;
    window = nullptr;
  }

  // Where the program's "C:\" lies inside the test's data folder.
  std::filesystem::path DriveC() const {
    return std::filesystem::path(Folder()) / "data" / "tkv-setup" / "drive_c";
  }

  TApplication* application = nullptr;
  TGetUpdateFile* window = nullptr;
};
