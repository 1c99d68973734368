// A transport library for what the real one cannot be made to do: fail a
// listing, fail an opening, or lack one of the eight names (build with
// FAKE_QZUSB_OMIT_PURGE). Tests steer it and read what it saw through
// FakeQzusb_State(), found in the loaded library.
#define QZUSB_BUILDING_LIBRARY
#include "fake_qzusb.h"

#include <cstring>

static FakeQzusbState state;

extern "C" QZUSB_EXPORT FakeQzusbState *FakeQzusb_State() { return &state; }

int32_t QZUSB_CALL WQ_GetListDevices(int32_t, void *buffer, uint32_t *count) {
  ++state.listCalls;
  if (state.listResult != 0)
    return state.listResult;
  if (!buffer) {
    *count = state.attached;
    state.attached += state.arriving;
    state.arriving = 0;
    return 0;
  }
  const uint32_t written = *count < state.attached ? *count : state.attached;
  for (uint32_t i = 0; i < written; ++i) {
    auto *entry = static_cast<unsigned char *>(buffer) + i * QZUSB_ENTRY_SIZE;
    std::memset(entry, 0, QZUSB_ENTRY_SIZE);
    std::memcpy(entry, &i, sizeof i);
    entry[QZUSB_NAME_OFFSET] = static_cast<unsigned char>('a' + i);
  }
  *count = written;
  return 0;
}

int32_t QZUSB_CALL WQ_OpenDevice(int32_t, const char *name, uint32_t *handle) {
  ++state.openCalls;
  state.lastOpened = name[0];
  if (state.openResult != 0)
    return state.openResult;
  *handle = 42;
  return 0;
}

int32_t QZUSB_CALL WQ_CloseDevice(uint32_t *) { return ++state.closeCalls, 0; }
int32_t QZUSB_CALL WQ_Read(uint32_t, void *, uint32_t, uint32_t *received) { return ++state.otherCalls, *received = 0, 0; }
int32_t QZUSB_CALL WQ_ReadNotTimeOut(uint32_t, void *, uint32_t, uint32_t *received) { return ++state.otherCalls, *received = 0, 0; }
int32_t QZUSB_CALL WQ_Write(uint32_t, const void *, uint32_t length, uint32_t *written) { return ++state.otherCalls, *written = length, 0; }
#ifndef FAKE_QZUSB_OMIT_PURGE
int32_t QZUSB_CALL WQ_Purge(uint32_t) { return ++state.otherCalls, 0; }
#endif
int32_t QZUSB_CALL WQ_SetTimeouts(uint32_t, uint32_t, uint32_t) { return ++state.otherCalls, 0; }
