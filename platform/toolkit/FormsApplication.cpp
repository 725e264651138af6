// The application object, the modal loop and the message boxes.
#include "platform/Messages.h"
#include "platform/toolkit/Forms.h"

// Set by each TApplication constructor, so the last one built wins; cleared only by the destructor
// of the object it still points at.
TApplication* Application = nullptr;

TApplication::TApplication(TComponent* owner) : TComponent(owner) {
  PublishProperty("Title", this, &TApplication::Title, &TApplication::SetTitle);
  Application = this;
}

TApplication::~TApplication() {
  // Forms are destroyed while the application object is still whole.
  DestroyComponents();
  if (Application == this) Application = nullptr;
}

void TApplication::Initialize() {
  // Clears only the terminated flag, so Run can loop again after an earlier Terminate.
  terminated_ = false;
}

void TApplication::ComponentNotify(TComponent* component, TOperation operation) {
  TComponent::ComponentNotify(component, operation);
  // Dropping the main form when it is removed keeps MainForm from pointing at a freed form; the
  // next CreateForm then becomes the main form.
  if (operation == TOperation::opRemove && component == mainForm_) mainForm_ = nullptr;
}

// A failure while showing the main form is reported and the loop still runs. terminated_ is
// checked before each message, so a Terminate inside a handler ends the loop once that handler
// returns.
void TApplication::Run() {
  if (mainForm_ != nullptr && !mainForm_->Showing()) {
    try {
      mainForm_->Show();
    } catch (...) {
      HandleException(this);
    }
  }
  while (!terminated_) {
    try {
      platform::MSG msg;
      if (!platform::PeekMessage(msg, true)) {
        platform::WaitForWork(-1);
        continue;
      }
      // hwnd 0 marks the thread's quit message, not one addressed to a window.
      if (msg.message == platform::WM_QUIT && msg.hwnd == 0) {
        terminated_ = true;
        break;
      }
      platform::DispatchMessage(msg);
    } catch (...) {
      HandleException(this);
    }
  }
}

void TApplication::Terminate() {
  // Repeated calls post only one WM_QUIT.
  if (terminated_) return;
  terminated_ = true;
  // Wakes a waiting loop and closes open modal boxes.
  platform::PostQuitMessage(0);
}

void TApplication::ProcessMessages() {
  platform::MSG msg;
  while (platform::PeekMessage(msg, true)) {
    // The quit message is posted again with its exit code, so Run or a modal loop further out sees
    // it too; the rest of the queue is left.
    if (msg.message == platform::WM_QUIT && msg.hwnd == 0) {
      terminated_ = true;
      platform::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    platform::DispatchMessage(msg);
  }
}

// Rethrows the exception being handled, so it must be called from a catch block. Exceptions not
// derived from std::exception are reported as a runtime_error with a fixed text.
void TApplication::HandleException(TObject* sender) {
  try {
    throw;
  } catch (const std::exception& e) {
    if (OnException) {
      OnException(sender, e);
    } else {
      ShowException(e);
    }
  } catch (...) {
    const std::runtime_error unknown("An unknown error occurred");
    if (OnException) {
      OnException(sender, unknown);
    } else {
      ShowException(unknown);
    }
  }
}

void TApplication::ShowException(const std::exception& e) {
  ::MessageBox(mainForm_, e.what(), title_, platform::MB_OK | platform::MB_ICONERROR);
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return ::MessageBox(mainForm_, text, caption, flags);
}

// ---------------------------------------------------------------------------

bool RunModalLoop(const std::function<bool()>& done) {
  // done is tested before each message, so an already finished wait returns true at once without
  // touching the queue.
  while (!done()) {
    platform::MSG msg;
    if (platform::PeekMessage(msg, true)) {
      if (msg.message == platform::WM_QUIT && msg.hwnd == 0) {
        platform::PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      platform::DispatchMessage(msg);
      continue;
    }
    platform::WaitForWork(-1);
  }
  return true;
}

int ShowMessageBox(const TMessageBoxRequest& request) {
  return platform::ToolkitBackend().ShowMessageBox(request);
}

int MessageBox(TCustomForm* owner, const std::string& text, const std::string& caption,
               unsigned flags) {
  TMessageBoxRequest request;
  request.Owner = owner;
  request.Text = text;
  request.Caption = caption;
  // The low four bits choose the buttons and the next four the icon. MB_YESNO | MB_ICONQUESTION is
  // 0x24, giving mtConfirmation and {IDYES, IDNO}; an icon value outside the four known ones gives
  // mtCustom.
  switch (flags & 0xF0u) {
    case platform::MB_ICONERROR:
      request.Type = mtError;
      break;
    case platform::MB_ICONQUESTION:
      request.Type = mtConfirmation;
      break;
    case platform::MB_ICONWARNING:
      request.Type = mtWarning;
      break;
    case platform::MB_ICONINFORMATION:
      request.Type = mtInformation;
      break;
    default:
      request.Type = mtCustom;
      break;
  }
  using namespace platform;
  switch (flags & 0x0Fu) {
    case MB_OKCANCEL:
      request.Buttons = {IDOK, IDCANCEL};
      break;
    case MB_ABORTRETRYIGNORE:
      request.Buttons = {IDABORT, IDRETRY, IDIGNORE};
      break;
    case MB_YESNOCANCEL:
      request.Buttons = {IDYES, IDNO, IDCANCEL};
      break;
    case MB_YESNO:
      request.Buttons = {IDYES, IDNO};
      break;
    case MB_RETRYCANCEL:
      request.Buttons = {IDRETRY, IDCANCEL};
      break;
    default:
      // MB_OK and any unknown button value show OK alone.
      request.Buttons = {IDOK};
      break;
  }
  return ShowMessageBox(request);
}

void ShowMessage(const std::string& text) {
  // Without an application object the box has no owner and an empty caption.
  const std::string caption = Application != nullptr ? Application->Title() : std::string();
  MessageBox(Application != nullptr ? Application->MainForm() : nullptr, text, caption,
             platform::MB_OK);
}

int MessageDlg(const std::string& text, TMsgDlgType type, const std::vector<int>& buttons) {
  TMessageBoxRequest request;
  request.Owner = Application != nullptr ? Application->MainForm() : nullptr;
  request.Text = text;
  request.Type = type;
  // An empty list shows OK alone.
  request.Buttons = buttons.empty() ? std::vector<int>{platform::IDOK} : buttons;
  switch (type) {
    case mtWarning:
      request.Caption = "Warning";
      break;
    case mtError:
      request.Caption = "Error";
      break;
    case mtInformation:
      request.Caption = "Information";
      break;
    case mtConfirmation:
      request.Caption = "Confirm";
      break;
    case mtCustom:
      request.Caption = Application != nullptr ? Application->Title() : std::string();
      break;
  }
  return ShowMessageBox(request);
}
