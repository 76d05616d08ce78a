/*
 * Stands in for a radio's PTT and writes down what was asked of it, answering each accepted on
 * with a report to the opened window.
 */
#include "platform/memory/memory_ptt.h"

namespace sonvex {

void MemoryPtt::Log(std::string line) const {
  calls.push_back(std::move(line));
  if (onCall) onCall(calls.back());
}

void MemoryPtt::Report(WPARAM report, LPARAM lParam) { poster_.PostMessage(window, WM_PTT_REPORT, report, lParam); }

void MemoryPtt::Open(const CatTarget& t, HWND w) {
  target = t;
  window = w;
  Log("Open(" + DescribeCatTarget(t) + ")");
}

void MemoryPtt::SetPtt(bool on) {
  if (!closed) ptt = on;
  ++requests;
  Log(std::string("SetPtt(") + (on ? "1" : "0") + ")");
  // An off takes a number too, so on, off, on reports 1 and then 3.
  if (on && acknowledge && !closed) Report(PTT_KEYED, static_cast<LPARAM>(requests));
}

bool MemoryPtt::Close(std::chrono::milliseconds limit) {
  ptt = false;
  closed = true;
  Log("Close(" + std::to_string(limit.count()) + "ms)");
  return closeResult;
}

std::string MemoryPtt::LastError() const {
  Log("LastError()");
  return error;
}

}  // namespace sonvex
