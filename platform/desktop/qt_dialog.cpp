#include "platform/desktop/qt_dialog.h"

#include <QAccessible>
#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/desktop/accessible.h"
#include "platform/desktop/caption_label.h"
#include "platform/desktop/check_box.h"
#include "platform/desktop/dialog_widget.h"
#include "platform/desktop/push_button.h"
#include "platform/desktop/scroll_bar_control.h"
#include "platform/desktop/text_bytes.h"

namespace sonvex {
QtDialog::QtDialog(Clock clock)
    : clock_(std::move(clock)), ring_(*this, clock_, [this](HWND wnd) -> const TimerSchedule* {
        const Window* w = FindDialog(wnd);
        return w != nullptr ? &w->schedule : nullptr;
      }) {
  QAccessible::installFactory(DialogAccessible);  // once per process: Qt keeps one of each
  barStyle_.reset(QStyleFactory::create(QStringLiteral("Fusion")));
}

QtDialog::~QtDialog() {
  ring_.Stop();
  std::vector<QPointer<QWidget>> widgets = std::move(destroyed_);
  for (auto& [h, w] : windows_)
    if (w.parent == 0) widgets.push_back(w.widget);
  windows_.clear();
  for (QPointer<QWidget>& w : widgets) delete w.data();
}

QtDialog::Window* QtDialog::Find(HWND wnd) {
  auto it = windows_.find(wnd);
  return it == windows_.end() ? nullptr : &it->second;
}

const QtDialog::Window* QtDialog::Find(HWND wnd) const {
  auto it = windows_.find(wnd);
  return it == windows_.end() ? nullptr : &it->second;
}

QtDialog::Window* QtDialog::FindDialog(HWND wnd) {
  Window* w = Find(wnd);
  return w != nullptr && w->parent == 0 ? w : nullptr;
}

HWND QtDialog::CreateDialogWindow(const DialogTemplate& tmpl) {
  HWND dlg = next_++;
  auto* widget = new DialogWidget(*this, dlg);
  widget->setAttribute(Qt::WA_QuitOnClose, false);

  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::MSWindowsFixedSizeDialogHint;
  if ((tmpl.style & WS_CAPTION) == WS_CAPTION) flags |= Qt::WindowTitleHint;
  else flags |= Qt::FramelessWindowHint;
  if (tmpl.style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  widget->setWindowFlags(flags);

  QFont font = DialogFont(tmpl);
  widget->setFont(font);
  int baseX = 0, baseY = 0;
  DialogBaseUnits(font, baseX, baseY);

  widget->setFixedSize(MulDiv(tmpl.cx, baseX, 4), MulDiv(tmpl.cy, baseY, 8));
  if (tmpl.style & DS_CENTER) {
    QScreen* screen = QGuiApplication::primaryScreen();
    QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 0, 0);
    widget->move(area.x() + (area.width() - widget->width()) / 2, area.y() + (area.height() - widget->height()) / 2);
  } else {
    widget->move(MulDiv(tmpl.x, baseX, 4), MulDiv(tmpl.y, baseY, 8));
  }
  widget->setWindowTitle(FromBytes(tmpl.caption));

  Window& w = windows_[dlg];
  w.text = tmpl.caption;
  w.widget = widget;
  w.baseX = baseX;
  w.baseY = baseY;
  for (const ControlTemplate& c : tmpl.controls) CreateControl(dlg, widget, c, baseX, baseY);
  for (const ControlAccess& a : tmpl.access) Describe(dlg, widget, a);
  return dlg;
}

void QtDialog::CreateControl(HWND dialog, QWidget* parent, const ControlTemplate& c, int baseX, int baseY) {
  HWND self = next_++;
  QWidget* widget = nullptr;
  QString caption = FromBytes(c.caption);
  auto command = [this, dialog, self, id = c.id] {
    SendMessage(dialog, WM_COMMAND, MAKEWPARAM(static_cast<std::uint16_t>(id), BN_CLICKED), self);
  };
  switch (c.cls) {
    case ControlClass::Button: {
      QAbstractButton* button = nullptr;
      if ((c.style & BS_TYPEMASK) == BS_AUTOCHECKBOX) {
        button = new DialogCheckBox(caption, parent);  // Qt toggles the mark itself
      } else {
        auto* push = new DialogPushButton(caption, parent);
        push->setAutoDefault(false);
        push->setDefault(false);
        button = push;
      }
      button->setFocusPolicy((c.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
      QObject::connect(button, &QAbstractButton::clicked, button, command);
      widget = button;
      break;
    }
    case ControlClass::ScrollBar: {
      auto* bar = new DialogScrollBar(parent, *this, dialog, self);
      if (barStyle_) bar->setStyle(barStyle_.get());
      widget = bar;
      break;
    }
    case ControlClass::Static: {
      auto* label = new CaptionLabel(caption, parent);
      label->setTextFormat(Qt::PlainText);
      label->setFocusPolicy(Qt::NoFocus);
      Qt::Alignment align = Qt::AlignLeft;
      if (c.style & SS_CENTERIMAGE) {
        align |= Qt::AlignVCenter;
      } else {
        align |= Qt::AlignTop;
        label->setWordWrap(true);
      }
      label->setAlignment(align);
      if (c.style & SS_SUNKEN) {
        label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        label->setLineWidth(1);
      }
      widget = label;
      break;
    }
  }
  if (widget == nullptr) return;
  widget->setGeometry(MulDiv(c.x, baseX, 4), MulDiv(c.y, baseY, 8), MulDiv(c.cx, baseX, 4), MulDiv(c.cy, baseY, 8));
  if (!(c.style & WS_VISIBLE)) widget->hide();

  Window& w = windows_[self];
  w.parent = dialog;
  w.id = c.id;
  w.cls = c.cls;
  w.text = c.caption;
  w.widget = widget;
}

void QtDialog::Describe(HWND dialog, QWidget* top, const ControlAccess& a) {
  const HWND self = GetDlgItem(dialog, a.id);
  QWidget* widget = Widget(self);
  if (widget == nullptr) return;
  if (auto* push = dynamic_cast<DialogPushButton*>(widget)) push->SetOnCaption(FromBytes(a.onCaption));
  if (!a.name.empty()) widget->setAccessibleName(FromBytes(a.name));
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a.mnemonic)));
  const bool hasLetter = letter >= 'A' && letter <= 'Z';
  if (auto* bar = dynamic_cast<DialogScrollBar*>(widget)) {
    bar->setFocusPolicy(Qt::ClickFocus);  // a click or its letter, never Tab
    bar->SetSpoken(FromBytes(a.unit), hasLetter ? letter : 0);
    const HWND readOut = GetDlgItem(dialog, a.readOutId);
    if (auto* label = qobject_cast<QLabel*>(Widget(readOut))) {
      bar->SetReadOut(label, a.readOutOffset, a.valueStep);
      windows_[readOut].readOutOf = self;
    }
  }
  if (!a.label.empty()) {
    for (auto& [h, w] : windows_) {
      auto* caption = dynamic_cast<CaptionLabel*>(w.widget.data());
      if (w.parent != dialog || caption == nullptr || w.text != a.label) continue;
      caption->setBuddy(widget);  // the labelled-by and label-for relations
      if (hasLetter) caption->SetMnemonicAt(caption->text().indexOf(QLatin1Char(letter), 0, Qt::CaseInsensitive));
      break;
    }
  }
  if (hasLetter) {
    auto* shortcut = new QShortcut(QKeySequence(QKeyCombination(Qt::AltModifier, static_cast<Qt::Key>(Qt::Key_A + (letter - 'A')))), top);
    QPointer<QWidget> target = widget;
    QObject::connect(shortcut, &QShortcut::activated, widget, [target] {
      if (target && target->isEnabled() && target->isVisible()) target->setFocus(Qt::ShortcutFocusReason);
    });
  }
}

bool QtDialog::SetWindowText(HWND wnd, std::string_view text) {
  Window* w = Find(wnd);
  if (w == nullptr) return false;
  w->text = std::string(text);
  if (!w->widget) return true;
  QString s = FromBytes(text);
  if (w->parent == 0) {
    w->widget->setWindowTitle(s);
  } else if (auto* button = qobject_cast<QAbstractButton*>(w->widget.data())) {
    auto* push = dynamic_cast<DialogPushButton*>(button);
    const bool wasOn = push != nullptr && push->ReadsOn();
    button->setText(s);
    if (push != nullptr && push->ReadsOn() != wasOn) {  // said as "checked" or "not checked"
      QAccessible::State changed;
      changed.checked = true;
      QAccessibleStateChangeEvent event(push, changed);
      QAccessible::updateAccessibility(&event);
    }
  } else if (auto* label = qobject_cast<QLabel*>(w->widget.data())) {
    label->setText(s);
    auto* bar = w->readOutOf != 0 ? dynamic_cast<DialogScrollBar*>(Widget(w->readOutOf)) : nullptr;
    if (bar != nullptr) {  // Qt passes these on only while assistive technology listens
      QAccessibleValueChangeEvent changed(bar, bar->Value());
      QAccessible::updateAccessibility(&changed);
      QAccessibleEvent described(bar, QAccessible::DescriptionChanged);
      QAccessible::updateAccessibility(&described);
    }
  }
  return true;
}

std::string QtDialog::GetWindowText(HWND wnd) {
  const Window* w = Find(wnd);
  return w == nullptr ? std::string() : w->text;
}

HWND QtDialog::GetDlgItem(HWND dialog, int id) {
  if (dialog == 0) return 0;
  for (const auto& [h, w] : windows_)  // handles grow in creation order
    if (w.parent == dialog && w.id == id) return h;
  return 0;
}

int QtDialog::GetDlgCtrlID(HWND control) {
  const Window* w = Find(control);
  return w == nullptr || w->parent == 0 ? 0 : w->id;
}

bool QtDialog::SetScrollRange(HWND wnd, int bar, int minPos, int maxPos, bool) {
  Window* w = Find(wnd);
  if (w == nullptr || bar != SB_CTL || w->cls != ControlClass::ScrollBar || w->parent == 0) return false;
  auto* sb = dynamic_cast<DialogScrollBar*>(w->widget.data());
  if (sb == nullptr) return false;
  sb->SetHeldRange(minPos, maxPos);  // a maximum below the minimum becomes the minimum
  return true;
}

int QtDialog::SetScrollPos(HWND wnd, int bar, int pos, bool) {
  Window* w = Find(wnd);
  if (w == nullptr || bar != SB_CTL || w->cls != ControlClass::ScrollBar || w->parent == 0) return 0;
  auto* sb = dynamic_cast<DialogScrollBar*>(w->widget.data());
  return sb == nullptr ? 0 : sb->SetHeld(pos);
}

LRESULT QtDialog::SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = FindDialog(wnd);
  if (w == nullptr) return 0;  // controls have no handler of their own here
  std::shared_ptr<DialogHandler> handler = w->handler;  // lives on if the window ends inside the call
  LRESULT r = handler && *handler ? (*handler)(wnd, msg, wParam, lParam) : 0;
  if (r == 0) DefaultDialogProcessing(*this, wnd, msg, wParam, lParam);
  return r;
}

bool QtDialog::DestroyWindow(HWND wnd) {
  Window* w = Find(wnd);
  if (w == nullptr) return false;
  if (w->parent != 0) {  // one control
    if (w->widget) {
      w->widget->hide();
      w->widget->deleteLater();
    }
    windows_.erase(wnd);
    return true;
  }
  if (w->destroying) return false;
  w->destroying = true;
  if (w->widget) w->widget->hide();
  for (auto& [id, timer] : w->timers) timer->stop();
  w->schedule.Clear();
  std::shared_ptr<DialogHandler> handler = w->handler;
  if (handler && *handler) (*handler)(wnd, WM_DESTROY, 0, 0);

  w = Find(wnd);  // the handler may have created windows meanwhile
  if (w == nullptr) return true;
  for (auto& [id, timer] : w->timers) timer->stop();
  w->schedule.Clear();
  std::vector<QEventLoop*> loops = std::move(w->loops);
  QPointer<QWidget> widget = w->widget;
  for (auto it = windows_.begin(); it != windows_.end();)
    it = (it->first == wnd || it->second.parent == wnd) ? windows_.erase(it) : std::next(it);
  if (widget) {
    // Deleted later: this call may come from one of the widget's own events.
    widget->deleteLater();
    destroyed_.push_back(widget);
    std::erase_if(destroyed_, [](const QPointer<QWidget>& p) { return p.isNull(); });
  }
  for (QEventLoop* loop : loops) loop->quit();
  // A box still up (a failed Turn On, with Escape pressed meanwhile) must
  // not outlive the window it belongs to.
  for (const QPointer<QWidget>& box : std::vector<QPointer<QWidget>>(boxes_))
    if (auto* b = qobject_cast<QMessageBox*>(box.data())) b->done(QMessageBox::Ok);
  if (ring_.Holding()) ring_.Wake();  // what waited for this window's ticks is due now
  return true;
}

bool QtDialog::IsWindow(HWND wnd) { return Find(wnd) != nullptr; }

bool QtDialog::PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return ring_.Post(wnd, msg, wParam, lParam);
}

bool QtDialog::PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
  return ring_.PostAt(wnd, msg, wParam, lParam, dueAt);
}

void QtDialog::ReleaseTimed(HWND wnd) { ring_.ReleaseTimed(wnd); }

void QtDialog::ArmTimer(Window& w, std::uintptr_t id, Nanoseconds now) {
  auto it = w.timers.find(id);
  const std::optional<Nanoseconds> next = w.schedule.NextTickOf(id);
  if (it == w.timers.end() || !next) return;
  // Whole milliseconds, rounded up: never before the nominal moment.
  const Nanoseconds left = std::max<Nanoseconds>(0, *next - now);
  it->second->start(static_cast<int>(std::min<Nanoseconds>((left + 999999) / 1000000, USER_TIMER_MAXIMUM)));
}

void QtDialog::OnTick(HWND wnd, std::uintptr_t fired) {
  Window* w = FindDialog(wnd);
  if (w == nullptr) return;
  const std::optional<Nanoseconds> firedDue = w->schedule.NextTickOf(fired);
  if (!firedDue) return;
  if (*firedDue > clock_()) {  // a firing left over from before the timer was set again
    ArmTimer(*w, fired, clock_());
    return;
  }
  // Whichever QTimer the event loop fires first, the ticks due by this one's
  // moment go in the window's one order: earliest first, at one moment by id.
  for (;;) {
    w = FindDialog(wnd);
    if (w == nullptr) return;
    const std::optional<Due> next = w->schedule.Next();
    if (!next || next->at > *firedDue) break;
    HandleTick(wnd, static_cast<std::uintptr_t>(next->source), next->at);
  }
  if (ring_.Holding()) ring_.Drain();  // the tick may be what the head waited for
}

void QtDialog::HandleTick(HWND wnd, std::uintptr_t id, Nanoseconds due) {
  // The wake-up for posts and the timer may come in either order once both
  // are late: what is due by the tick's moment goes first.
  ring_.DeliverDueBy(due);
  Window* w = FindDialog(wnd);
  // Ended, killed or set afresh meanwhile: this tick is no longer due.
  if (w == nullptr || w->schedule.NextTickOf(id) != due) return;
  const Nanoseconds now = clock_();
  // A tick a little late is followed at once by the ones it ran past, each
  // in its place among the returns, so the units keep their lengths; after
  // a longer stall the ticks gone by are merged into this one.
  const Nanoseconds moment = now - due > kCatchUp ? now : due;
  w->schedule.Ticked(id, moment);
  ArmTimer(*w, id, now);
  const std::optional<Nanoseconds> outer = std::exchange(tickMoment_, moment);
  SendMessage(wnd, WM_TIMER, id, 0);
  tickMoment_ = outer;
}

std::uintptr_t QtDialog::SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) {
  Window* w = FindDialog(wnd);
  if (w == nullptr || w->destroying || !w->widget) return 0;
  // The period is an unsigned count; hold it to what a window timer can do.
  const UINT period = ClampTimerPeriod(periodMs);
  QTimer*& timer = w->timers[id];
  if (timer == nullptr) {
    timer = new QTimer(w->widget.data());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(true);  // armed for each tick from the schedule
    QObject::connect(timer, &QTimer::timeout, timer, [this, wnd, id] { OnTick(wnd, id); });
  }
  // A running timer starts its period afresh: from the moment of the tick
  // being handled, else from now.
  const Nanoseconds now = clock_();
  w->schedule.Set(id, period, tickMoment_.value_or(now));
  ArmTimer(*w, id, now);
  if (ring_.Holding()) ring_.Wake();  // the tick the head waits for may have moved
  return id == 0 ? 1 : id;
}

bool QtDialog::KillTimer(HWND wnd, std::uintptr_t id) {
  Window* w = FindDialog(wnd);
  if (w == nullptr) return false;
  w->schedule.Kill(id);
  if (ring_.Holding()) ring_.Wake();
  auto it = w->timers.find(id);
  if (it == w->timers.end() || !it->second->isActive()) return false;
  it->second->stop();
  return true;
}

int QtDialog::MessageBox(HWND, std::string_view text, std::string_view caption, UINT style,
                         std::string_view detail) {
  QMessageBox box;
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    default: break;
  }
  box.setWindowTitle(FromBytes(caption));
  box.setTextFormat(Qt::PlainText);
  box.setText(ShownInBox(text));
  if (!detail.empty()) {
    // Rich text only for the smaller type; the detail itself (device paths
    // the user typed) is escaped so it shows as written.
    // Wrapped here, at spaces outside commands and paths, and shown as wrapped.
    box.setInformativeText(QStringLiteral("<p style=\"font-size:small; white-space:pre\">") +
                           WrappedForBox(ShownInBox(detail), kBoxWrapChars).toHtmlEscaped() + QStringLiteral("</p>"));
    // Wide enough that a device path and its reason read as sentences.
    box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 30em; }"));
  }
  box.setStandardButtons(QMessageBox::Ok);
  box.setWindowModality(Qt::NonModal);  // no owner: the control window keeps working
  box.setAttribute(Qt::WA_QuitOnClose, false);
  QEventLoop loop;
  QObject::connect(&box, &QDialog::finished, &loop, &QEventLoop::quit);
  // Shown from inside a drain, the messages still queued behind this one
  // must flow in the box's loop: wake it for them.
  if (ring_.Pending()) ring_.Wake();
  boxes_.emplace_back(&box);
  box.show();
  box.activateWindow();
  loop.exec();
  std::erase_if(boxes_, [&](const QPointer<QWidget>& b) { return b.isNull() || b == &box; });
  return IDOK;
}

bool QtDialog::MessageBeep(UINT) {
  QApplication::beep();
  return true;
}

void QtDialog::AttachHandler(HWND wnd, DialogHandler handler) {
  Window* w = FindDialog(wnd);
  if (w != nullptr) w->handler = std::make_shared<DialogHandler>(std::move(handler));
}

void QtDialog::ShowWindow(HWND wnd) {
  Window* w = Find(wnd);
  if (w == nullptr || !w->widget) return;
  QWidget* widget = w->widget;
  if (w->parent != 0) {
    widget->show();
    return;
  }
  QWidget* first = nullptr;
  for (const auto& [h, c] : windows_)
    if (c.parent == wnd && c.widget && (c.widget->focusPolicy() & Qt::TabFocus) && c.widget->isEnabled() &&
        !c.widget->isHidden()) {
      first = c.widget;
      break;
    }
  widget->show();
  widget->activateWindow();
  if (first != nullptr && widget->focusWidget() == nullptr) {
    // Framed from the start, as after a Tab: a keyboard user must see where it is.
    widget->setAttribute(Qt::WA_KeyboardFocusChange);
    first->setFocus(Qt::ActiveWindowFocusReason);
  }
}

void QtDialog::ClientSize(HWND wnd, int& width, int& height) {
  const Window* w = Find(wnd);
  width = height = 0;
  if (w == nullptr || !w->widget) return;
  width = w->widget->width();
  height = w->widget->height();
}

void QtDialog::RunMessageLoop(HWND wnd) {
  Window* w = FindDialog(wnd);
  if (w == nullptr || w->destroying) return;
  QEventLoop loop;
  w->loops.push_back(&loop);
  // Ends when the window is destroyed; an application-wide exit ends it too,
  // as nothing would run the window after that.
  loop.exec();
  if (Window* still = FindDialog(wnd)) std::erase(still->loops, &loop);
}

QWidget* QtDialog::Widget(HWND wnd) const {
  const Window* w = Find(wnd);
  return w == nullptr ? nullptr : w->widget.data();
}

QTimer* QtDialog::Timer(HWND wnd, std::uintptr_t id) const {
  const Window* w = Find(wnd);
  if (w == nullptr) return nullptr;
  auto it = w->timers.find(id);
  return it == w->timers.end() ? nullptr : it->second;
}

std::optional<Nanoseconds> QtDialog::NextTick(HWND wnd, std::uintptr_t id) const {
  const Window* w = Find(wnd);
  return w == nullptr ? std::nullopt : w->schedule.NextTickOf(id);
}

void QtDialog::BaseUnits(HWND wnd, int& baseX, int& baseY) const {
  const Window* w = Find(wnd);
  baseX = w == nullptr ? 0 : w->baseX;
  baseY = w == nullptr ? 0 : w->baseY;
}

}  // namespace sonvex
