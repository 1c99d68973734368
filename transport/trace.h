// trace.h - the opt-in trace of libQZUSB (QZUSB_TRACE=1): one line on
// standard error for each call, and for what a network adapter's opening met.
#pragma once

namespace qzusb {

// MinGW checks against its own printf family (the Windows build selects the
// one that knows %zu).
#ifdef __MINGW32__
#define QZUSB_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define QZUSB_PRINTF_FORMAT printf
#endif

bool TraceOn();
// A line "qzusb: ..." on standard error.
void Trace(const char* format, ...) __attribute__((format(QZUSB_PRINTF_FORMAT, 1, 2)));

// Trace's arguments evaluated only when tracing.
#define QZUSB_TRACE(...)                                \
  do {                                                  \
    if (::qzusb::TraceOn()) ::qzusb::Trace(__VA_ARGS__); \
  } while (0)

}  // namespace qzusb
