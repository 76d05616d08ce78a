/*
 * Keeps windows as records in a vector and runs messages, timers and the sound device against a
 * clock that moves only in Step and AdvanceTo. Step drains the posted messages, picks the earliest
 * due among the device and the timers, moves the clock there, lets it fall due, then drains what
 * that posted. Posted messages reach their window through SendMessage, which tries the attached
 * handler before the default processing. The lock covers the posted messages alone, not the
 * windows, timers or clock.
 */
#include "platform/virtual/virtual_dialog.h"

#include <algorithm>

namespace sonvex {

VirtualDialog::Window* VirtualDialog::Find(HWND wnd) {
  // Handles start at 1, so handle 3 is windows_[2] and 0 can mean none. Destroyed records keep
  // their slot, so an old handle finds null and not some newer window.
  if (wnd <= 0 || static_cast<std::size_t>(wnd) > windows_.size()) return nullptr;
  Window& w = windows_[static_cast<std::size_t>(wnd) - 1];
  return w.alive ? &w : nullptr;
}

HWND VirtualDialog::CreateDialogWindow(const DialogTemplate& tmpl) {
  windows_.push_back(Window{});
  const HWND dlg = static_cast<HWND>(windows_.size());
  windows_.back().text = tmpl.caption;
  windows_.back().cx = tmpl.cx;
  windows_.back().cy = tmpl.cy;
  for (const ControlTemplate& c : tmpl.controls) {
    windows_.push_back(Window{});
    // Taken afresh for each control, as push_back may move the records.
    Window& w = windows_.back();
    w.parent = dlg;
    w.id = c.id;
    w.text = c.caption;
    w.cx = c.cx;
    w.cy = c.cy;
  }
  return dlg;
}

bool VirtualDialog::SetWindowText(HWND wnd, std::string_view text) {
  Window* w = Find(wnd);
  if (!w) return false;
  w->text.assign(text);
  return true;
}

std::string VirtualDialog::GetWindowText(HWND wnd) {
  Window* w = Find(wnd);
  return w ? w->text : std::string();
}

HWND VirtualDialog::GetDlgItem(HWND dialog, int id) {
  if (!Find(dialog)) return 0;
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    const Window& w = windows_[i];
    // If ids repeat within a dialog, the control created first is found.
    if (w.alive && w.parent == dialog && w.id == id) return static_cast<HWND>(i + 1);
  }
  return 0;
}

int VirtualDialog::GetDlgCtrlID(HWND control) {
  Window* w = Find(control);
  return w ? w->id : 0;
}

bool VirtualDialog::SetScrollRange(HWND wnd, int bar, int minPos, int maxPos, bool) {
  Window* w = Find(wnd);
  if (!w || bar != SB_CTL) return false;
  w->rangeMin = minPos;
  w->rangeMax = maxPos;
  w->pos = ClampScrollPos(w->pos, minPos, maxPos);
  return true;
}

int VirtualDialog::SetScrollPos(HWND wnd, int bar, int pos, bool) {
  Window* w = Find(wnd);
  if (!w || bar != SB_CTL) return 0;
  const int previous = w->pos;
  w->pos = ClampScrollPos(pos, w->rangeMin, w->rangeMax);
  return previous;
}

LRESULT VirtualDialog::SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = Find(wnd);
  if (!w) return 0;
  LRESULT r = 0;
  if (w->handler) {
    DialogHandler handler = w->handler;  // the handler may destroy the window
    r = handler(wnd, msg, wParam, lParam);
  }
  // A zero result, or no handler, leaves the message to the default processing. That gets the
  // handle and not `w`, which the handler may have made stale.
  if (r == 0) DefaultDialogProcessing(*this, wnd, msg, wParam, lParam);
  return r;
}

bool VirtualDialog::DestroyWindow(HWND wnd) {
  Window* w = Find(wnd);
  // Controls have a parent and cannot be destroyed singly; they go with their dialog.
  if (!w || w->parent != 0) return false;
  if (w->handler) {
    DialogHandler handler = w->handler;
    // Called while the dialog and its controls are still alive, so the handler can read them one
    // last time. Timers are erased afterwards, which also removes one set during this call.
    handler(wnd, WM_DESTROY, 0, 0);
  }
  timers_.erase(wnd);
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    Window& each = windows_[i];
    if (static_cast<HWND>(i + 1) == wnd || each.parent == wnd) {
      each.alive = false;
      each.handler = nullptr;
    }
  }
  std::lock_guard<std::mutex> lock(postLock_);
  // Messages posted to the controls stay queued; SendMessage drops them because Find returns null
  // for a dead window.
  std::erase_if(posted_, [wnd](const Posted& p) { return p.wnd == wnd; });
  return true;
}

bool VirtualDialog::IsWindow(HWND wnd) { return Find(wnd) != nullptr; }

bool VirtualDialog::PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> lock(postLock_);
  // The handle is not checked here but on dispatch, so posting succeeds even for a window that is
  // gone.
  posted_.push_back(Posted{wnd, msg, wParam, lParam});
  return true;
}

std::uintptr_t VirtualDialog::SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) {
  if (!IsWindow(wnd)) return 0;
  timers_[wnd].Set(id, periodMs, now_);
  // Id 0 is returned as 1, since 0 reports failure.
  return id == 0 ? 1 : id;
}

bool VirtualDialog::KillTimer(HWND wnd, std::uintptr_t id) {
  auto it = timers_.find(wnd);
  return it != timers_.end() && it->second.Kill(id);
}

std::optional<UINT> VirtualDialog::TimerPeriod(HWND wnd, std::uintptr_t id) const {
  auto it = timers_.find(wnd);
  return it == timers_.end() ? std::nullopt : it->second.PeriodOf(id);
}

int VirtualDialog::MessageBox(HWND, std::string_view, std::string_view, UINT, std::string_view) { return IDOK; }

bool VirtualDialog::MessageBeep(UINT) { return true; }

void VirtualDialog::AttachHandler(HWND wnd, DialogHandler handler) {
  if (Window* w = Find(wnd)) w->handler = std::move(handler);
}

void VirtualDialog::ShowWindow(HWND) {}

void VirtualDialog::ClientSize(HWND wnd, int& width, int& height) {
  // Dialog units at the base units of an 8-point dialog font, 6 x 13 pixels.
  Window* w = Find(wnd);
  // Whole-number division rounds down: 200 units wide give 300 pixels, 81 units high give 131.
  width = w ? w->cx * 6 / 4 : 0;
  height = w ? w->cy * 13 / 8 : 0;
}

void VirtualDialog::RunMessageLoop(HWND) { DispatchPosted(); }

void VirtualDialog::DispatchPosted() {
  for (;;) {
    Posted p;
    {
      // Released before SendMessage, so that a handler can post without deadlock; its message is
      // handled later in this same loop.
      std::lock_guard<std::mutex> lock(postLock_);
      if (posted_.empty()) return;
      p = posted_.front();
      posted_.pop_front();
    }
    SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  }
}

std::optional<Due> VirtualDialog::NextDue(HWND& timerWindow) const {
  std::optional<Due> next;
  timerWindow = 0;
  if (device_) {
    if (std::optional<Nanoseconds> at = device_->NextDue()) next = Due{*at, kDeviceSource};
  }
  for (const auto& [wnd, schedule] : timers_) {
    std::optional<Due> tick = schedule.Next();
    // The device is the first candidate, and a timer displaces it only when DueBefore puts the
    // timer ahead.
    if (tick && (!next || DueBefore(*tick, *next))) {
      next = tick;
      timerWindow = wnd;
    }
  }
  return next;
}

std::optional<Nanoseconds> VirtualDialog::NextDueAt() const {
  HWND timerWindow = 0;
  const std::optional<Due> next = NextDue(timerWindow);
  return next ? std::optional<Nanoseconds>(next->at) : std::nullopt;
}

void VirtualDialog::AdvanceTo(Nanoseconds moment) {
  // Messages already waiting are handled at the old moment, before the clock moves.
  DispatchPosted();
  now_ = std::max(now_, moment);
}

bool VirtualDialog::Step() {
  DispatchPosted();
  HWND timerWindow = 0;
  const std::optional<Due> next = NextDue(timerWindow);
  if (!next) return false;
  // A due time can lie in the past: after AdvanceTo(150), a timer due at 100 is handled with the
  // clock still at 150.
  now_ = std::max(now_, next->at);
  if (next->source == kDeviceSource) {
    device_->FallDue();
  } else {
    const auto id = static_cast<std::uintptr_t>(next->source);
    // Moved on before the handler runs, so that setting it again there starts afresh.
    timers_[timerWindow].Ticked(id, now_);
    PostMessage(timerWindow, WM_TIMER, id, 0);
  }
  DispatchPosted();
  return true;
}

}  // namespace sonvex
