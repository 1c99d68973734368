// sim_process.h - zemo-sim run as a child process, for tests and benchmarks.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "unique_fd.h"

namespace zemo::sim {

class SimProcess {
 public:
  // Starts `program` with `arguments` and QZUSB_DEVICE_DIR=`device_dir`, and
  // waits until it has printed `count` link paths, exited, or a generous
  // start-up bound passed (see ready()). What it writes to standard error is
  // kept (see errors()) and repeated on ours when this object goes.
  SimProcess(const std::string& program, const std::string& device_dir,
             const std::vector<std::string>& arguments, std::size_t count = 1);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return m_pid > 0 && !m_links.empty(); }
  // The links it printed, in order.
  const std::vector<std::string>& links() const { return m_links; }

  // Stops it with `signal` (SIGTERM, as a user would) and waits for it to end.
  // Returns its exit status (-1 if it was not running or did not exit
  // normally).
  int Stop(int signal = SIGTERM);

  // What it has written to standard error so far.
  std::string errors() const;

 private:
  pid_t m_pid = -1;
  std::vector<std::string> m_links;
  qzusb::UniqueFd m_errors;  // an anonymous file behind its standard error
};

}  // namespace zemo::sim
