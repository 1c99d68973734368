// qzusb_api.h - libQZUSB.so's eight entry points bound at run time with
// dlopen and dlsym, the way the tool binds them. For tests and benchmarks.
#pragma once

#include <dlfcn.h>

#include <string>

#include "qzusb.h"

namespace zemo::sim {

class QzusbApi {
 public:
  explicit QzusbApi(const std::string& path) : m_library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!m_library) {
      m_error = dlerror();
      return;
    }
    Bind(GetListDevices, "WQ_GetListDevices");
    Bind(OpenDevice, "WQ_OpenDevice");
    Bind(CloseDevice, "WQ_CloseDevice");
    Bind(Read, "WQ_Read");
    Bind(ReadNotTimeOut, "WQ_ReadNotTimeOut");
    Bind(Write, "WQ_Write");
    Bind(Purge, "WQ_Purge");
    Bind(SetTimeouts, "WQ_SetTimeouts");
  }
  ~QzusbApi() {
    if (m_library) dlclose(m_library);
  }
  QzusbApi(const QzusbApi&) = delete;
  QzusbApi& operator=(const QzusbApi&) = delete;

  // Empty when the library loaded and all eight names were found.
  const std::string& error() const { return m_error; }

  WQ_GetListDevices_t GetListDevices = nullptr;
  WQ_OpenDevice_t OpenDevice = nullptr;
  WQ_CloseDevice_t CloseDevice = nullptr;
  WQ_Read_t Read = nullptr;
  WQ_ReadNotTimeOut_t ReadNotTimeOut = nullptr;
  WQ_Write_t Write = nullptr;
  WQ_Purge_t Purge = nullptr;
  WQ_SetTimeouts_t SetTimeouts = nullptr;

 private:
  template <typename Function>
  void Bind(Function& function, const char* name) {
    function = reinterpret_cast<Function>(dlsym(m_library, name));
    if (!function) m_error += std::string(m_error.empty() ? "" : "; ") + "missing " + name;
  }

  void* m_library;
  std::string m_error;
};

}  // namespace zemo::sim
