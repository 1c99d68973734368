#include "network_loop.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "port_network.h"
#include "trace.h"

namespace qzusb {

// A thread that takes none of the program's signals.
void StartQuietThread(std::function<void()> body) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  std::thread(std::move(body)).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void Loop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  if (write(m_wake.get(), &one, sizeof one) < 0) {
    // Only a full counter (2^64 - 1 wakes pending) refuses: it is awake.
  }
}

void Loop::GensioLog(gensio_os_funcs*, enum gensio_log_levels, const char* format, va_list args) {
  if (!TraceOn()) return;
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  Trace("gensio: %s", line);
}

void Loop::Woken(struct gensio_iod*, void* data) {
  auto* loop = static_cast<Loop*>(data);
  std::uint64_t count = 0;
  if (read(loop->m_wake.get(), &count, sizeof count) < 0) return;  // woken by another
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(loop->m_mutex);
    tasks.swap(loop->m_tasks);
  }
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      // No memory for a task's strings: that task is lost, the loop goes on.
    }
  }
}

Loop* Loop::Get(std::string& why) {
  static std::once_flag once;
  static Loop* loop = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    const GensioLibrary* lib = LoadGensio(failure);
    gensio_os_funcs* os = nullptr;
    if (!lib) return;
    // Wake signal 0: only the loop's thread ever waits in gensio.
    if (const int err = lib->default_os_hnd(0, &os); err != 0) {
      failure = std::string("gensio: ") + lib->err_to_str(err);
      return;
    }
    os->vlog = GensioLog;
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    struct gensio_iod* iod = nullptr;
    if (!wake || os->add_iod(os, GENSIO_IOD_SOCKET, wake.get(), &iod) != 0) {
      failure = "cannot make the network thread's wake-up";
      return;
    }
    // The loop's thread runs this library's code until the process ends: a
    // program that unloads the library (dlclose) must leave it loaded now.
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&OpenNetworkPort), &self) == 0 || !self.dli_fname ||
        !dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
      failure = "cannot keep libQZUSB.so loaded for the network thread";
      return;
    }
    loop = new Loop(*lib, os, std::move(wake));  // lives as long as the process
    os->set_fd_handlers(iod, loop, Woken, nullptr, nullptr, nullptr);
    os->set_read_handler(iod, true);
    StartQuietThread([os] {
      for (;;) {
        gensio_time timeout{600, 0};
        os->service(os, &timeout);
      }
    });
  });
  why = failure;
  return loop;
}

}  // namespace qzusb
