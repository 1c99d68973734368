// port_win32.cpp - adapters as COM ports on Windows: the adapter's USB serial
// device, or, under Wine, a COM port that the prefix maps to zemo-sim's
// pseudo-terminal.
//
// Listed are the COM ports named in QZUSB_PORTS (for example "COM5;COM7"),
// or, without it, every COM port the system has (HARDWARE\DEVICEMAP\SERIALCOMM).
//
// Every read and write is bounded by the port's own time-outs (COMMTIMEOUTS),
// set for each call. A read waits its whole time for the first byte, then
// ends at the first pause between bytes (an interval time-out of 1 ms). The
// usual "return at the first byte or after N ms" setting (MAXDWORD, MAXDWORD,
// N) is not used: Wine waits the whole N.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "port.h"
#include "qzusb.h"

namespace qzusb {
namespace {


constexpr unsigned kMaxComNumber = 255;
constexpr std::size_t kMaxPortsSetting = 4096;

// The number of a port name "COM1" ... "COM255" (any case), or 0.
unsigned ComNumber(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return 0;
  if (name[3] == '0') return 0;
  unsigned number = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    number = number * 10 + static_cast<unsigned>(name[i] - '0');
  }
  return number <= kMaxComNumber ? number : 0;
}

std::string ComName(unsigned number) { return "COM" + std::to_string(number); }

bool PortExists(unsigned number) {
  char target[1024];
  return QueryDosDeviceA(ComName(number).c_str(), target, sizeof target) != 0;
}

// The ports QZUSB_PORTS names, separated by ';', ',' or spaces; what is not
// a COM port name is ignored.
std::vector<unsigned> PortsFromSetting(const char* setting) {
  std::vector<unsigned> numbers;
  const std::string text(setting, strnlen(setting, kMaxPortsSetting));
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(";, ", start), text.size());
    if (const unsigned number = ComNumber(text.substr(start, end - start))) numbers.push_back(number);
    start = end + 1;
  }
  return numbers;
}

std::vector<unsigned> PortsOfTheSystem() {
  std::vector<unsigned> numbers;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return numbers;
  for (DWORD index = 0; index < 1024; ++index) {
    char value_name[256];
    DWORD name_size = sizeof value_name;
    BYTE data[64] = {};
    DWORD data_size = sizeof data - 1;
    DWORD type = 0;
    const LONG result = RegEnumValueA(key, index, value_name, &name_size, nullptr, &type, data, &data_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    if (const unsigned number = ComNumber(reinterpret_cast<const char*>(data))) numbers.push_back(number);
  }
  RegCloseKey(key);
  return numbers;
}

int32_t ResultFromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
      return QZUSB_E_NODEV;
    // A COM port open elsewhere is refused with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return QZUSB_E_BUSY;
    default:
      return QZUSB_E_IO;
  }
}

DWORD ClampMillis(Millis ms) {
  return static_cast<DWORD>(std::clamp<Millis::rep>(ms.count(), 0, 0x7fffffff));
}

class Win32Port final : public Port {
 public:
  Win32Port(HANDLE handle, HANDLE claim) : m_handle(handle), m_claim(claim) {}
  ~Win32Port() override {
    CloseHandle(m_handle);
    CloseHandle(m_claim);
  }

  IoResult Read(char* buffer, std::size_t size, Millis wait, std::size_t& got) override {
    got = 0;
    if (m_gone) return IoResult::kGone;
    // Up to `wait` for the first byte, then what follows without a pause
    // of more than a millisecond. A wait of 0 takes only what is there.
    // The write part stays as it is, so that the port's time-outs change
    // only when the caller's do.
    COMMTIMEOUTS timeouts = m_timeouts;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    if (wait <= Millis(0)) {
      timeouts.ReadIntervalTimeout = MAXDWORD;
      timeouts.ReadTotalTimeoutConstant = 0;
    } else {
      timeouts.ReadIntervalTimeout = 1;
      timeouts.ReadTotalTimeoutConstant = ClampMillis(wait);
    }
    DWORD n = 0;
    if (!SetTimeouts(timeouts) ||
        !ReadFile(m_handle, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff)), &n, nullptr)) {
      m_gone = true;
      return IoResult::kGone;
    }
    got = n;
    return n > 0 ? IoResult::kOk : IoResult::kTimedOut;
  }

  IoResult Write(const char* data, std::size_t size, Millis timeout, std::size_t& written) override {
    written = 0;
    if (m_gone) return IoResult::kGone;
    // A total write time-out of 0 would mean none at all.
    COMMTIMEOUTS timeouts = m_timeouts;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = std::max<DWORD>(ClampMillis(timeout), 1);
    DWORD n = 0;
    if (!SetTimeouts(timeouts) ||
        !WriteFile(m_handle, data, static_cast<DWORD>(std::min<std::size_t>(size, 0x7fffffff)), &n, nullptr)) {
      m_gone = true;
      return IoResult::kGone;
    }
    written = n;
    return written == size ? IoResult::kOk : IoResult::kTimedOut;
  }

  void Purge() override { PurgeComm(m_handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT); }

 private:
  // Sets the port's time-outs where they differ from those in force.
  bool SetTimeouts(const COMMTIMEOUTS& timeouts) {
    if (m_timeoutsSet && std::memcmp(&timeouts, &m_timeouts, sizeof timeouts) == 0) return true;
    if (!SetCommTimeouts(m_handle, const_cast<COMMTIMEOUTS*>(&timeouts))) return false;
    m_timeouts = timeouts;
    m_timeoutsSet = true;
    return true;
  }

  HANDLE m_handle;
  HANDLE m_claim;
  COMMTIMEOUTS m_timeouts{};
  bool m_timeoutsSet = false;
  bool m_gone = false;
};

}  // namespace

std::vector<std::string> ListAdapterNames() {
  std::vector<unsigned> numbers;
  if (const char* setting = std::getenv("QZUSB_PORTS")) {
    for (const unsigned number : PortsFromSetting(setting))
      if (PortExists(number)) numbers.push_back(number);
  } else {
    numbers = PortsOfTheSystem();
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<std::string> names;
  for (const unsigned number : numbers) names.push_back(ComName(number));
  return names;
}

int32_t OpenPort(const std::string& name, std::unique_ptr<Port>& port) {
  // Only COM ports: any other name could lead to a file or another device.
  const unsigned number = ComNumber(name);
  if (number == 0) return QZUSB_E_NODEV;
  const std::string path = "\\\\.\\" + ComName(number);
  // Exclusive among the library's users through a named object that lives
  // as long as the port is open here (and goes with the process): Windows
  // refuses a second opening of a COM port, but Wine does not.
  const std::string claim_name = "Local\\QZUSB-" + ComName(number);
  HANDLE claim = CreateMutexA(nullptr, FALSE, claim_name.c_str());
  if (!claim) return QZUSB_E_IO;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(claim);
    return QZUSB_E_BUSY;
  }
  // Not shared either: Windows refuses other openers, ours or not.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(claim);
    return ResultFromError(error);
  }
  auto refuse = [handle, claim](int32_t result) {
    CloseHandle(handle);
    CloseHandle(claim);
    return result;
  };
  // What was opened must be a serial line before anything is changed on it.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &dcb)) return refuse(QZUSB_E_NOTTY);

  // Raw 8-bit, 115200 8N1, no flow control.
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(handle, &dcb)) return refuse(ResultFromError(GetLastError()));
  // Whatever was waiting belongs to an earlier session.
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);

  port = std::make_unique<Win32Port>(handle, claim);
  return QZUSB_OK;
}

}  // namespace qzusb
