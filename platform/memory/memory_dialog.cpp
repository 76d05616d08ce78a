/*
 * Keeps dialogs and their controls as records in one map and carries messages to them by plain
 * function calls. A posted message waits in a queue until DispatchOne takes it out and gives it to
 * SendMessage, which calls the attached handler through Deliver and adds the default processing
 * when that returns 0. Timer ticks take the same path from FireTimer or RunUntil, and RunUntil
 * also moves the clock. `postLock_` guards just the queue, so another thread may post, while the
 * windows, timers and records have no lock.
 */
#include "platform/memory/memory_dialog.h"

#include <algorithm>
#include <optional>

namespace sonvex {

// Handles are handed out in sequence: a first dialog with two controls gets 0x100, 0x101 and
// 0x102. The dialog starts hidden until ShowWindow, whatever its controls' WS_VISIBLE says.
HWND MemoryDialog::CreateDialogWindow(const DialogTemplate& tmpl) {
  HWND dlg = next_++;
  windows_[dlg] = Window{0, 0, ControlClass::Static, tmpl.caption, 0, 0, 0, false};
  for (const ControlTemplate& c : tmpl.controls)
    windows_[next_++] = Window{dlg, c.id, c.cls, c.caption, 0, 0, 0, (c.style & WS_VISIBLE) != 0};
  log.push_back("CreateDialogWindow");
  return dlg;
}

bool MemoryDialog::SetWindowText(HWND wnd, std::string_view text) {
  auto it = windows_.find(wnd);
  if (it == windows_.end()) return false;
  it->second.text = std::string(text);
  log.push_back("SetWindowText " + std::to_string(it->second.id) + " " + std::string(text));
  return true;
}

std::string MemoryDialog::GetWindowText(HWND wnd) {
  auto it = windows_.find(wnd);
  return it == windows_.end() ? std::string() : it->second.text;
}

HWND MemoryDialog::GetDlgItem(HWND dialog, int id) {
  // Top-level windows have parent 0, so without the test for `dialog` a lookup under handle 0
  // would find dialogs. If two controls share an id, the one created first wins, as the map is
  // ordered by handle.
  for (const auto& [h, w] : windows_)
    if (w.parent == dialog && dialog != 0 && w.id == id) return h;
  return 0;
}

int MemoryDialog::GetDlgCtrlID(HWND control) {
  auto it = windows_.find(control);
  return it == windows_.end() ? 0 : it->second.id;
}

bool MemoryDialog::SetScrollRange(HWND wnd, int bar, int minPos, int maxPos, bool redraw) {
  auto it = windows_.find(wnd);
  if (it == windows_.end() || bar != SB_CTL) return false;
  it->second.rangeMin = minPos;
  it->second.rangeMax = maxPos;
  // The position has to fit the new range too, so it is clamped again here. A new window's range
  // is 0 to 0, so set the range before the position.
  it->second.pos = ClampScrollPos(it->second.pos, minPos, maxPos);
  log.push_back("SetScrollRange " + std::to_string(it->second.id) + " " + std::to_string(minPos) + " " +
                std::to_string(maxPos) + (redraw ? " redraw" : ""));
  return true;
}

int MemoryDialog::SetScrollPos(HWND wnd, int bar, int pos, bool redraw) {
  auto it = windows_.find(wnd);
  if (it == windows_.end() || bar != SB_CTL) return 0;
  int previous = it->second.pos;
  it->second.pos = ClampScrollPos(pos, it->second.rangeMin, it->second.rangeMax);
  // The log keeps the position asked for, while the record holds the clamped one.
  log.push_back("SetScrollPos " + std::to_string(it->second.id) + " " + std::to_string(pos) +
                (redraw ? " redraw" : ""));
  return previous;
}

LRESULT MemoryDialog::Deliver(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto it = handlers_.find(wnd);
  if (it == handlers_.end()) return 0;
  DialogHandler handler = it->second;  // the handler may destroy the window
  return handler(wnd, msg, wParam, lParam);
}

LRESULT MemoryDialog::SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!IsWindow(wnd)) return 0;
  LRESULT r = Deliver(wnd, msg, wParam, lParam);
  if (r == 0) DefaultDialogProcessing(*this, wnd, msg, wParam, lParam);
  return r;
}

// Takes down top-level windows only; a control's handle is refused. The handler gets WM_DESTROY
// while the records still exist, so it can still read its controls. Timers it sets and messages it
// posts to the window at that point are dropped by the steps after it.
bool MemoryDialog::DestroyWindow(HWND wnd) {
  auto it = windows_.find(wnd);
  if (it == windows_.end() || it->second.parent != 0) return false;
  log.push_back("DestroyWindow");
  destroyedMessages.push_back(WM_DESTROY);
  Deliver(wnd, WM_DESTROY, 0, 0);
  timers.clear();
  schedule.Clear();
  handlers_.erase(wnd);
  for (auto w = windows_.begin(); w != windows_.end();)
    w = (w->first == wnd || w->second.parent == wnd) ? windows_.erase(w) : std::next(w);
  // Taken only after the handler has run: a handler that posts locks this same mutex, which is not
  // recursive.
  std::lock_guard<std::mutex> lock(postLock_);
  std::erase_if(posted_, [wnd](const Posted& p) { return p.wnd == wnd; });
  return true;
}

bool MemoryDialog::IsWindow(HWND wnd) { return windows_.count(wnd) != 0; }

// Does not check the window. A message for one that no longer exists is dropped by SendMessage
// when its turn comes.
bool MemoryDialog::PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard<std::mutex> lock(postLock_);
  posted_.push_back(Posted{wnd, msg, wParam, lParam});
  return true;
}

bool MemoryDialog::PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
  std::lock_guard<std::mutex> lock(postLock_);
  // Goes to the back whatever its due time, so post order is kept. DispatchOne ignores the time;
  // RunUntil uses it to let earlier ticks go first.
  posted_.push_back(Posted{wnd, msg, wParam, lParam, true, dueAt});
  return true;
}

std::vector<MemoryDialog::Posted> MemoryDialog::PostedNow() {
  std::lock_guard<std::mutex> lock(postLock_);
  return {posted_.begin(), posted_.end()};
}

int MemoryDialog::RunUntil(HWND wnd, Nanoseconds end) {
  int handled = 0;
  for (;;) {
    std::optional<Posted> head;
    {
      std::lock_guard<std::mutex> lock(postLock_);
      // Copied without being removed. New posts join at the back, so they do not displace it
      // before DispatchOne takes it.
      if (!posted_.empty()) head = posted_.front();
    }
    if (head && (!head->timed || !schedule.TickDueBefore(head->at))) {
      DispatchOne();
      ++handled;
      continue;
    }
    // The head waits for a tick, or nothing is posted: the next tick, if due by the end.
    const std::optional<Due> tick = schedule.Next();
    if (!tick || tick->at > end || !IsWindow(wnd)) break;
    // Keeps the clock from running backwards when the tick was due before the present `now`.
    now = std::max(now, tick->at);
    // The schedule moves on before the handler runs, so a handler that kills or resets this timer
    // acts on the updated schedule.
    schedule.Ticked(static_cast<std::uintptr_t>(tick->source), now);
    SendMessage(wnd, WM_TIMER, static_cast<WPARAM>(tick->source), 0);
    ++handled;
  }
  now = std::max(now, end);
  return handled;
}

std::uintptr_t MemoryDialog::SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) {
  if (!IsWindow(wnd)) return 0;
  timers[id] = periodMs;
  // Counted from the present virtual time; setting an id again replaces its entry in `timers`.
  schedule.Set(id, periodMs, now);
  log.push_back("SetTimer " + std::to_string(id) + " " + std::to_string(periodMs));
  return id == 0 ? 1 : id;
}

bool MemoryDialog::KillTimer(HWND, std::uintptr_t id) {
  log.push_back("KillTimer " + std::to_string(id));
  schedule.Kill(id);
  return timers.erase(id) != 0;
}

int MemoryDialog::MessageBox(HWND, std::string_view text, std::string_view caption, UINT style,
                             std::string_view detail) {
  boxes.push_back(Box{std::string(text), std::string(caption), style, std::string(detail)});
  log.push_back("MessageBox " + std::string(caption) + ": " + std::string(text));
  // The box is recorded first, so the callback already finds it in `boxes`. The answer is IDOK
  // whatever buttons `style` asks for.
  if (onBox) onBox(boxes.back());
  return IDOK;
}

bool MemoryDialog::MessageBeep(UINT type) {
  beeps.push_back(type);
  log.push_back("MessageBeep " + std::to_string(type));
  return true;
}

void MemoryDialog::AttachHandler(HWND wnd, DialogHandler handler) { handlers_[wnd] = std::move(handler); }

void MemoryDialog::ShowWindow(HWND wnd) {
  auto it = windows_.find(wnd);
  if (it != windows_.end()) it->second.visible = true;
  log.push_back("ShowWindow");
}

// A horizontal unit is a quarter of the base width and a vertical one an eighth of the base
// height: 278 * 6 / 4 = 417 and 88 * 13 / 8 = 143.
void MemoryDialog::ClientSize(HWND, int& width, int& height) {
  // 278 x 88 dialog units at base units 6 x 13.
  width = 417;
  height = 143;
}

void MemoryDialog::RunMessageLoop(HWND wnd) {
  while (IsWindow(wnd) && DispatchOne()) {
  }
}

bool MemoryDialog::DispatchOne() {
  Posted p;
  {
    std::lock_guard<std::mutex> lock(postLock_);
    if (posted_.empty()) return false;
    p = posted_.front();
    posted_.pop_front();
  }
  // Sent after the lock is released, since the handler may post again. The message counts as
  // handled even if its window is gone.
  SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  return true;
}

int MemoryDialog::DispatchAll(int limit) {
  int n = 0;
  while (n < limit && DispatchOne()) ++n;
  return n;
}

std::size_t MemoryDialog::PostedCount() {
  std::lock_guard<std::mutex> lock(postLock_);
  return posted_.size();
}

// Leaves the clock and the schedule alone, so the timer's next scheduled tick still comes.
bool MemoryDialog::FireTimer(HWND wnd, std::uintptr_t id) {
  if (!timers.count(id)) return false;
  SendMessage(wnd, WM_TIMER, id, 0);
  return true;
}

// The pointer stays valid while other windows come and go, until this window is destroyed.
const MemoryDialog::Window* MemoryDialog::Find(HWND wnd) const {
  auto it = windows_.find(wnd);
  return it == windows_.end() ? nullptr : &it->second;
}

}  // namespace sonvex
