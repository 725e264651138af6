#include "platform/ExceptionSink.h"

#include <cstdio>
#include <exception>
#include <utility>

namespace platform {

namespace {

TExceptionSink& Sink() {
  static TExceptionSink sink;
  return sink;
}

void WriteToStandardError() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "An unknown error occurred\n");
  }
}

}  // namespace

TExceptionSink SetExceptionSink(TExceptionSink sink) {
  return std::exchange(Sink(), std::move(sink));
}

void ReportException(TObject* sender) {
  // A copy, so that a sink that installs another one while it runs stays
  // whole until it returns.
  if (const TExceptionSink sink = Sink()) {
    sink(sender);
  } else {
    WriteToStandardError();
  }
}

TExceptionSinkScope::TExceptionSinkScope(TExceptionSink sink)
    : previous_(SetExceptionSink(std::move(sink))) {}

TExceptionSinkScope::~TExceptionSinkScope() {
  SetExceptionSink(std::move(previous_));
}

}  // namespace platform
