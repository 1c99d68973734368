#pragma once
#include <cstdint>

#include "qzusb.h"

struct FakeQzusbState {
  int32_t listResult = 0;  // non-zero: every listing fails with it
  uint32_t attached = 0;   // adapters a listing reports
  int32_t openResult = 0;  // non-zero: every opening fails with it
  uint32_t arriving = 0;   // adapters attached right after the next count is taken
  int listCalls = 0;
  int openCalls = 0;
  int closeCalls = 0;
  int otherCalls = 0;
  char lastOpened = 0;     // first byte of the name last opened
};

using FakeQzusb_State_t = FakeQzusbState *(*)();
