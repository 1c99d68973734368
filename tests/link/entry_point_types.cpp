// Compile-time checks of the eight entry points' types. A mismatch in the
// calling convention compiles and links silently and corrupts the stack at
// the first call on 32-bit Windows, so it is caught here, at build time.
#include <cstdint>
#include <type_traits>

#define QZUSB_BUILDING_LIBRARY // the library's own declarations of the names
#include "qzusb.h"

// What a library built from qzusb.h exports has the type the tool calls it through.
static_assert(std::is_same_v<decltype(&WQ_GetListDevices), WQ_GetListDevices_t>);
static_assert(std::is_same_v<decltype(&WQ_OpenDevice), WQ_OpenDevice_t>);
static_assert(std::is_same_v<decltype(&WQ_CloseDevice), WQ_CloseDevice_t>);
static_assert(std::is_same_v<decltype(&WQ_Read), WQ_Read_t>);
static_assert(std::is_same_v<decltype(&WQ_ReadNotTimeOut), WQ_ReadNotTimeOut_t>);
static_assert(std::is_same_v<decltype(&WQ_Write), WQ_Write_t>);
static_assert(std::is_same_v<decltype(&WQ_Purge), WQ_Purge_t>);
static_assert(std::is_same_v<decltype(&WQ_SetTimeouts), WQ_SetTimeouts_t>);

#if defined(_WIN32) && !defined(_WIN64)
// On 32-bit Windows the maker's library uses stdcall: the callee removes the
// arguments. (Elsewhere there is one convention and nothing to check.)
static_assert(std::is_same_v<WQ_GetListDevices_t, int32_t(__stdcall *)(int32_t, void *, uint32_t *)>);
static_assert(std::is_same_v<WQ_OpenDevice_t, int32_t(__stdcall *)(int32_t, const char *, uint32_t *)>);
static_assert(std::is_same_v<WQ_CloseDevice_t, int32_t(__stdcall *)(uint32_t *)>);
static_assert(std::is_same_v<WQ_Read_t, int32_t(__stdcall *)(uint32_t, void *, uint32_t, uint32_t *)>);
static_assert(std::is_same_v<WQ_ReadNotTimeOut_t, int32_t(__stdcall *)(uint32_t, void *, uint32_t, uint32_t *)>);
static_assert(std::is_same_v<WQ_Write_t, int32_t(__stdcall *)(uint32_t, const void *, uint32_t, uint32_t *)>);
static_assert(std::is_same_v<WQ_Purge_t, int32_t(__stdcall *)(uint32_t)>);
static_assert(std::is_same_v<WQ_SetTimeouts_t, int32_t(__stdcall *)(uint32_t, uint32_t, uint32_t)>);
#endif
