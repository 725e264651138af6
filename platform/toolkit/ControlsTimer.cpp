// The periodic timer, on the message loop's thread timers.
#include "platform/Messages.h"
#include "platform/toolkit/Controls.h"

TTimer::TTimer(TComponent* owner) : TComponent(owner) {
  PublishProperty("Enabled", this, &TTimer::Enabled, &TTimer::SetEnabled);
  PublishProperty("Interval", this, &TTimer::Interval, &TTimer::SetInterval);
  PublishEvent("OnTimer", OnTimer);
  // When the owner is loading, no timer starts here; AfterLoad starts it.
  UpdateTimer();
}

TTimer::~TTimer() {
  // The callback captures this, so the timer must be killed before the object is gone.
  if (timerId_ != 0) platform::KillTimer(0, timerId_);
}

void TTimer::SetEnabled(bool v) {
  // Enabling a running timer keeps its period.
  if (v == enabled_) return;
  enabled_ = v;
  UpdateTimer();
}

void TTimer::SetInterval(unsigned v) {
  // Any change restarts the timer, so the next tick comes a full new interval after the change.
  if (v == interval_) return;
  interval_ = v;
  UpdateTimer();
}

void TTimer::AfterLoad() {
  TComponent::AfterLoad();
  // Passing true starts the timer even though the reader keeps csLoading set while AfterLoad runs.
  UpdateTimer(true);
}

void TTimer::UpdateTimer(bool loaded) {
  if (timerId_ != 0) {
    platform::KillTimer(0, timerId_);
    timerId_ = 0;
  }
  const bool loading = IsLoading() || (Owner() != nullptr && Owner()->IsLoading());
  // An interval of 0 stops the timer, as disabling it does.
  if (!enabled_ || interval_ == 0 || (loading && !loaded)) return;
  timerId_ = platform::SetTimer(
      0, 0, interval_,
      [this](platform::HWND, platform::UINT, platform::UINT, std::uint32_t) { DoTimer(); });
  if (timerId_ == 0) throw EComponentError("Not enough timers available");
}

void TTimer::DoTimer() {
  if (OnTimer) OnTimer(this);
}
