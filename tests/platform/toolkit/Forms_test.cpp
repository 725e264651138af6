// Forms, the application object and the message boxes, headless.
#include "platform/toolkit/Forms.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ExceptionSink.h"
#include "platform/Messages.h"
#include "platform/toolkit/Headless.h"
#include "support/CaseNames.h"

using platform::HeadlessBoxes;

namespace {

// A private message number above WM_USER, so it cannot clash with the platform's own messages.
constexpr platform::UINT kPing = platform::WM_USER + 7;

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ResetMessageLoopForTesting();
    platform::UseHeadlessBackend();
    HeadlessBoxes().Reset();
    // Plain boxes and the boxes for escaped exceptions use this title as their caption.
    app_.SetTitle("TKV/TKV1 Setup");
  }
  void TearDown() override {
    EXPECT_EQ(HeadlessBoxes().Pending(), 0) << "scripted answers left unused";
    platform::ResetMessageLoopForTesting();
  }

  // A main form made in code.
  TForm* MainForm() {
    // Made through the application, so the form becomes its main form and is owned by it. This
    // description has no OnCreate to run.
    return app_.CreateForm<TForm>("object MainWindow: TForm\n  Caption = 'Main'\nend", "main.form");
  }

  // Ends a loop that would otherwise hang.
  void SafetyTimer() {
    // A window-less 20-second timer. If it fires, it marks the timeout and terminates the
    // application so Run returns; tests then assert that timedOut_ stayed false.
    platform::SetTimer(0, 0, 20000,
                       [this](platform::HWND, platform::UINT, platform::UINT, std::uint32_t) {
                         timedOut_ = true;
                         app_.Terminate();
                       });
  }

  // Built before SetUp and alive for the whole test, so every form and box in a test belongs to
  // this application.
  TApplication app_;
  bool timedOut_ = false;
};

TEST_F(FormsTest, WarningBoxHasItsCaptionAnOkButtonAndItsWindow) {
  TForm* form = MainForm();
  // Scripts the button the next box returns. Without a scripted answer, the headless backend
  // reports the box as unexpected.
  HeadlessBoxes().Answer(platform::IDOK);
  EXPECT_EQ(form->MessageBox("Connection refused", "FTP Error: 10061",
                             platform::MB_OK | platform::MB_ICONWARNING),
            platform::IDOK);
  ASSERT_EQ(HeadlessBoxes().Shown().size(), 1u);
  const auto& box = HeadlessBoxes().Shown()[0];
  EXPECT_EQ(box.Caption, "FTP Error: 10061");
  EXPECT_EQ(box.Text, "Connection refused");
  // MB_ICONWARNING selects the mtWarning type.
  EXPECT_EQ(box.Type, mtWarning);
  EXPECT_EQ(box.Buttons, std::vector<int>{platform::IDOK});
  // A box raised through a form records that form as its owner.
  EXPECT_EQ(box.Owner, form);
}

TEST_F(FormsTest, PlainBoxIsTitledWithTheApplicationTitle) {
  MainForm();
  HeadlessBoxes().Answer(platform::IDOK);
  // ShowMessage takes no caption and uses the application title instead.
  ShowMessage("Transfer timed out");
  ASSERT_EQ(HeadlessBoxes().Shown().size(), 1u);
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Caption, "TKV/TKV1 Setup");
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Text, "Transfer timed out");
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Buttons, std::vector<int>{platform::IDOK});
}

class ConfirmationTest : public FormsTest, public ::testing::WithParamInterface<int> {};

// Each run scripts one of the three buttons and expects the same value back. MB_YESNOCANCEL offers
// Yes, No and Cancel in that order, and MB_ICONQUESTION selects mtConfirmation.
TEST_P(ConfirmationTest, ReturnsTheButtonPressed) {
  HeadlessBoxes().Answer(GetParam());
  EXPECT_EQ(app_.MessageBox("Install now?", "TKV/TKV1 Setup",
                            platform::MB_YESNOCANCEL | platform::MB_ICONQUESTION),
            GetParam());
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Buttons,
            (std::vector<int>{platform::IDYES, platform::IDNO, platform::IDCANCEL}));
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Type, mtConfirmation);
}

INSTANTIATE_TEST_SUITE_P(Buttons, ConfirmationTest,
                         ::testing::Values(platform::IDYES, platform::IDNO, platform::IDCANCEL),
                         [](const auto& info) {
                           return info.param == platform::IDYES  ? "Yes"
                                  : info.param == platform::IDNO ? "No"
                                                                 : "Cancel";
                         });

TEST_F(FormsTest, ResultNumbersAreThePlatformsOwn) {
  EXPECT_EQ(platform::IDYES, 6);
  EXPECT_EQ(platform::IDNO, 7);
  EXPECT_EQ(platform::IDCANCEL, 2);
  // Modal results share the platform's numbers, so an mrYes can be compared directly with IDYES.
  EXPECT_EQ(mrYes, platform::IDYES);
}

TEST_F(FormsTest, MessageDlgIsTitledAfterItsType) {
  HeadlessBoxes().Answer(platform::IDCANCEL);
  // MessageDlg takes no caption: it is derived from the type, here "Information". Only the listed
  // buttons are offered.
  EXPECT_EQ(MessageDlg("Value must not be higher than\rnumber of available languages.",
                       mtInformation, {platform::IDCANCEL}),
            platform::IDCANCEL);
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Caption, "Information");
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Buttons, std::vector<int>{platform::IDCANCEL});
}

// The box runs its own message loop. Its answer is held back until the condition holds, so the two
// posted pings and at least three timer ticks must be dispatched while the box is open.
TEST_F(FormsTest, AnOpenBoxKeepsPostedMessagesAndTimersRunning) {
  int pings = 0;
  int ticks = 0;
  const platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) {
        if (msg == kPing) ++pings;
        return 0;
      });
  const platform::UINT timer = platform::SetTimer(
      0, 0, 20, [&](platform::HWND, platform::UINT, platform::UINT, std::uint32_t) { ++ticks; });
  platform::PostMessage(window, kPing, 0, 0);
  platform::PostMessage(window, kPing, 0, 0);
  // The box stays open until both posts and three ticks were handled.
  HeadlessBoxes().Answer(platform::IDYES, [&] { return pings == 2 && ticks >= 3; });
  // If the box's loop stopped dispatching, the condition would never hold; this timer then ends
  // the wait and the test fails on timedOut_.
  SafetyTimer();
  EXPECT_EQ(MessageBox(nullptr, "Install now?", "TKV/TKV1 Setup", platform::MB_YESNOCANCEL),
            platform::IDYES);
  EXPECT_FALSE(timedOut_);
  EXPECT_EQ(pings, 2);
  EXPECT_GE(ticks, 3);
  // The timer's callback captures ticks by reference, so it is removed before that local goes
  // away.
  platform::KillTimer(0, timer);
}

// stillOpen is never cleared, so the scripted condition never holds. Only the posted quit can
// close the box, and its WM_QUIT, with exit code 3, must still be queued afterwards for the outer
// loop.
TEST_F(FormsTest, QuitClosesAnOpenBoxAndStaysQueued) {
  bool stillOpen = true;
  platform::SetTimer(0, 0, 10,
                     [&](platform::HWND, platform::UINT, platform::UINT id, std::uint32_t) {
                       // Killed first, so the quit is posted only once.
                       platform::KillTimer(0, id);
                       platform::PostQuitMessage(3);
                     });
  HeadlessBoxes().Answer(platform::IDOK, [&] { return !stillOpen; });
  ShowMessage("waiting");
  platform::MSG msg;
  ASSERT_TRUE(platform::PeekMessage(msg, true));
  EXPECT_EQ(msg.message, platform::WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

TEST_F(FormsTest, TerminateEndsTheLoopAfterTheCurrentHandler) {
  std::vector<int> handled;
  const platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
        if (msg != kPing) return 0;
        handled.push_back(static_cast<int>(wParam));
        if (wParam == 1) {
          // Terminate only sets a flag. The current handler finishes, and Run checks the flag
          // between messages, so the ping with wParam 2 is never handled.
          app_.Terminate();
          handled.push_back(100);  // the handler itself runs to its end
        }
        return 0;
      });
  for (platform::WPARAM i = 0; i < 3; ++i)
    platform::PostMessage(window, kPing, i, 0);
  SafetyTimer();
  app_.Run();
  EXPECT_FALSE(timedOut_);
  EXPECT_EQ(handled, (std::vector<int>{0, 1, 100}));
  EXPECT_TRUE(app_.Terminated());
}

TEST_F(FormsTest, ClosingTheMainFormRunsItsHandlerAndTerminates) {
  TForm* form = MainForm();
  std::vector<std::string> events;
  // OnClose is offered caHide by default. Closing the main form ends Run but does not destroy the
  // form, so OnDestroy runs only at Free, which also clears MainForm.
  form->OnClose = [&](TObject*, TCloseAction& action) {
    events.push_back("close");
    EXPECT_EQ(action, caHide);
  };
  form->OnDestroy = [&](TObject*) { events.push_back("destroy"); };
  // Close is called from inside the loop, by which time Run has shown the main form.
  platform::PostMessage(platform::AllocateHWnd([&](platform::HWND, platform::UINT msg,
                                                   platform::WPARAM, platform::LPARAM) {
                          if (msg == kPing) form->Close();
                          return 0;
                        }),
                        kPing, 0, 0);
  SafetyTimer();
  app_.Run();
  EXPECT_FALSE(timedOut_);
  EXPECT_EQ(events, std::vector<std::string>{"close"});
  EXPECT_TRUE(form->Showing());  // Run showed the main form
  form->Free();
  EXPECT_EQ(events, (std::vector<std::string>{"close", "destroy"}));
  EXPECT_EQ(app_.MainForm(), nullptr);
}

TEST_F(FormsTest, CloseHandlerMayRefuse) {
  TForm* form = MainForm();
  // Setting caNone cancels the close: the form stays showing and the application is not
  // terminated.
  form->OnClose = [](TObject*, TCloseAction& action) { action = caNone; };
  form->Show();
  form->Close();
  EXPECT_FALSE(app_.Terminated());
  EXPECT_TRUE(form->Showing());
}

TEST_F(FormsTest, AnExceptionEscapingAHandlerIsShownAndTheLoopGoesOn) {
  MainForm();
  int after = 0;
  const platform::HWND window = platform::AllocateHWnd(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM wParam, platform::LPARAM) {
        if (msg != kPing) return 0;
        // The first ping throws. Run catches the exception, shows it in an mtError box titled with
        // the application title, and goes on to the second ping, which terminates.
        if (wParam == 0) throw platform::Exception("Cannot open C:\\Program_TKV1");
        ++after;
        app_.Terminate();
        return 0;
      });
  platform::PostMessage(window, kPing, 0, 0);
  platform::PostMessage(window, kPing, 1, 0);
  // One scripted answer, for the one error box.
  HeadlessBoxes().Answer(platform::IDOK);
  SafetyTimer();
  app_.Run();
  EXPECT_EQ(after, 1);
  ASSERT_EQ(HeadlessBoxes().Shown().size(), 1u);
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Text, "Cannot open C:\\Program_TKV1");
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Caption, "TKV/TKV1 Setup");
  EXPECT_EQ(HeadlessBoxes().Shown()[0].Type, mtError);
}

// What the communications stack reports through the exception sink is
// shown like an exception of the loop, with the stack's object as sender,
// for as long as the application exists.
TEST(ApplicationSinkTest, TheApplicationIsTheExceptionSinkWhileItExists) {
  TObject* before = nullptr;
  // A sink installed before the application. While app exists, reports go to app.OnException
  // instead. Once app is destroyed, reports reach this earlier sink again.
  const platform::TExceptionSinkScope earlier([&](TObject* sender) { before = sender; });
  TObject stackObject;
  const auto report = [&] {
    try {
      throw platform::Exception("Socket closed");
    } catch (...) {
      // Called inside a catch block, where the exception in flight is the one being reported.
      platform::ReportException(&stackObject);
    }
  };
  {
    TApplication app;
    std::vector<std::pair<TObject*, std::string>> shown;
    app.OnException = [&](TObject* sender, const std::exception& e) {
      shown.emplace_back(sender, e.what());
    };
    report();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].first, &stackObject);
    EXPECT_EQ(shown[0].second, "Socket closed");
    // The earlier sink saw nothing while the application was the sink.
    EXPECT_EQ(before, nullptr);
  }
  report();
  EXPECT_EQ(before, &stackObject);
}

TEST_F(FormsTest, UnexpectedBoxIsReported) {
  std::string why;
  // Replaces the default failure with a callback. The callback receives the box and the reason,
  // and returns the button to use.
  HeadlessBoxes().OnUnexpected = [&](const platform::TShownBox&, const std::string& reason) {
    why = reason;
    return platform::IDOK;
  };
  ShowMessage("surprise");
  EXPECT_NE(why.find("no answer scripted"), std::string::npos);
  // IDYES is scripted for a box whose only button is OK, which also counts as unexpected.
  HeadlessBoxes().Answer(platform::IDYES);  // not a button of a plain box
  ShowMessage("surprise");
  EXPECT_NE(why.find("not a button"), std::string::npos);
}

TEST(FormsDeathTest, UnexpectedBoxFailsLoudlyByDefault) {
  // Threadsafe style re-runs the test binary for the child process, so the child sets up the
  // backend itself. With no answer and no OnUnexpected, the box ends the process with a message
  // naming its text.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        platform::UseHeadlessBackend();
        platform::HeadlessBoxes().Reset();
        ShowMessage("nobody expects this box");
      },
      "Unexpected message box.*nobody expects this box");
}

}  // namespace
