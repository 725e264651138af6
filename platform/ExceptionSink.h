// The exception sink: where an exception goes that a handler raised inside a
// window procedure or an event delivery, which must not leave it.
//
// The communications stack catches such an exception and, inside its catch
// block, calls ReportException with the object whose handler raised it. The
// application installs the sink that shows it to the user; until one is
// installed (a test, a tool without a window, the start-up before the
// application exists) the message is written to standard error, so that no
// exception is ever dropped unseen.
//
// Ownership: the sink is a copy held here; the installer removes it again
// before what it calls goes away (TExceptionSinkScope does so by itself).
// Threads: the main thread only, like the window procedures that report.
#pragma once

#include <functional>

// The root of the component model; the sink only passes the pointer on.
class TObject;

namespace platform {

// Called inside a catch block, so it may rethrow the current exception
// (`throw;`) to look at it. It must not raise.
using TExceptionSink = std::function<void(TObject* sender)>;

// Installs the sink; an empty one restores the default (standard error).
// Returns the sink installed before.
TExceptionSink SetExceptionSink(TExceptionSink sink);

// Inside a catch block: hands the exception being handled to the sink.
void ReportException(TObject* sender);

// Installs a sink for its lifetime and puts the one before it back when it
// ends.
class TExceptionSinkScope {
 public:
  explicit TExceptionSinkScope(TExceptionSink sink);
  ~TExceptionSinkScope();
  TExceptionSinkScope(const TExceptionSinkScope&) = delete;
  TExceptionSinkScope& operator=(const TExceptionSinkScope&) = delete;

 private:
  TExceptionSink previous_;
};

}  // namespace platform
