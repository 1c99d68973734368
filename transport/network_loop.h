// network_loop.h - the one thread of libQZUSB.so that calls gensio, for
// every network adapter: it blocks every signal, so that gensio needs no wake
// signal and the program's own signal handling (gensio_os_proc_setup is
// never called) is left as it was, and a SIGPIPE from a closed socket stays
// pending on it instead of ending the program. Callers' threads only post
// work to it and wait, with their own deadlines, on what it reports.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gensio_library.h"
#include "unique_fd.h"

namespace qzusb {

// Starts a thread that takes none of the program's signals.
void StartQuietThread(std::function<void()> body);

class Loop {
 public:
  // Null when libgensio cannot be loaded; `why` says why.
  static Loop* Get(std::string& why);

  // Runs `task` on the loop's thread, soon, in the order posted.
  void Post(std::function<void()> task);

  const GensioLibrary& lib;
  gensio_os_funcs* const os;

 private:
  Loop(const GensioLibrary& library, gensio_os_funcs* funcs, UniqueFd wake)
      : lib(library), os(funcs), m_wake(std::move(wake)) {}

  static void GensioLog(gensio_os_funcs*, enum gensio_log_levels, const char* format, va_list args);
  static void Woken(struct gensio_iod*, void* data);

  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
  UniqueFd m_wake;  // an eventfd the loop watches
};

}  // namespace qzusb
