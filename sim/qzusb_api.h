// qzusb_api.h - libQZUSB.so's eight entry points bound at run time with
// dlopen and the tool's own look-up of the names. For tests and benchmarks.
#pragma once

#include <dlfcn.h>

#include <string>

#include "Transport.h"

namespace zemo::sim {

class QzusbApi : public TransportEntryPoints {
 public:
  explicit QzusbApi(const std::string& path) : m_library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!m_library)
      m_error = dlerror();
    else if (!FindEntryPoints(m_library, *this))
      m_error = "an entry point is missing";
  }
  ~QzusbApi() {
    if (m_library) dlclose(m_library);
  }
  QzusbApi(const QzusbApi&) = delete;
  QzusbApi& operator=(const QzusbApi&) = delete;

  // Empty when the library loaded and all eight names were found.
  const std::string& error() const { return m_error; }

 private:
  void* m_library;
  std::string m_error;
};

}  // namespace zemo::sim
