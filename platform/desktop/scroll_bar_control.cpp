#include "platform/desktop/scroll_bar_control.h"

#include <QKeyEvent>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/desktop/contrast.h"

namespace sonvex {
namespace {

constexpr int kWheelNotch = 120;  // angle delta of one notch

// The same move toward the other end.
int Mirror(int code) {
  switch (code) {
    case SB_LINELEFT: return SB_LINERIGHT;
    case SB_LINERIGHT: return SB_LINELEFT;
    case SB_PAGELEFT: return SB_PAGERIGHT;
    case SB_PAGERIGHT: return SB_PAGELEFT;
    case SB_LEFT: return SB_RIGHT;
    case SB_RIGHT: return SB_LEFT;
    default: return code;
  }
}

// A focused scroll bar control's keys; the rest (Escape, Enter) go on to the
// dialog. Left and Right move the thumb that way; Up and Page Up give the
// line-up and page-up codes whichever way the bar is drawn.
int KeyCode(const QKeyEvent* e, bool mirrored) {
  if (e->modifiers() & ~Qt::KeypadModifier) return -1;
  switch (e->key()) {
    case Qt::Key_Left: return mirrored ? SB_LINERIGHT : SB_LINELEFT;
    case Qt::Key_Right: return mirrored ? SB_LINELEFT : SB_LINERIGHT;
    case Qt::Key_Up: return SB_LINELEFT;
    case Qt::Key_Down: return SB_LINERIGHT;
    case Qt::Key_PageUp: return SB_PAGELEFT;
    case Qt::Key_PageDown: return SB_PAGERIGHT;
    case Qt::Key_Home: return SB_LEFT;
    case Qt::Key_End: return SB_RIGHT;
    default: return -1;
  }
}

QString NumberPart(const QString& text) {
  qsizetype n = 0;
  while (n < text.size() && (text[n].isDigit() || text[n] == QLatin1Char('.') || (n == 0 && text[n] == QLatin1Char('-'))))
    ++n;
  return text.left(n);
}

}  // namespace

DialogScrollBar::DialogScrollBar(QWidget* parent, Dialog& dialog, HWND dlg, HWND self)
    : QScrollBar(Qt::Horizontal, parent), dialog_(dialog), dlg_(dlg), self_(self) {
  setFocusPolicy(Qt::NoFocus);
  setTracking(true);
  setSingleStep(1);
  setPageStep(1);  // keeps the thumb at its smallest size, as a bar without a page has
  setRange(0, 0);
  connect(this, &QAbstractSlider::actionTriggered, this, [this](int a) { OnAction(a); });
  connect(this, &QAbstractSlider::valueChanged, this, [this](int v) {
    if (!programmatic_ && v != held_) SetHeld(held_);
  });
}

void DialogScrollBar::SetHeldRange(int minPos, int maxPos) {
  programmatic_ = true;
  setRange(minPos, maxPos);  // Qt too keeps a maximum below the minimum at the minimum
  held_ = ClampScrollPos(held_, minPos, maxPos);
  setValue(held_);
  programmatic_ = false;
}

int DialogScrollBar::SetHeld(int pos) {
  int previous = held_;
  programmatic_ = true;
  held_ = ClampScrollPos(pos, minimum(), maximum());
  setValue(held_);
  setSliderPosition(held_);
  programmatic_ = false;
  return previous;
}

double DialogScrollBar::Value() const {
  bool ok = false;
  const double v = readOut_ ? NumberPart(readOut_->text()).toDouble(&ok) : 0;
  return ok ? v : held_ + offset_;
}

QString DialogScrollBar::Description() const {
  if (!readOut_) return unit_;
  QString number = NumberPart(readOut_->text());
  if (number.endsWith(QLatin1Char('.'))) number.chop(1);  // "1001.Hz" is said as 1001
  if (number.isEmpty() || unit_.isEmpty()) return number + unit_;
  return number + QLatin1Char(' ') + unit_;
}

QString DialogScrollBar::ValueText() const {
  if (!readOut_) return QString::number(Value());
  const QString text = readOut_->text();
  const QString number = NumberPart(text);
  if (number.isEmpty() || number.size() == text.size()) return text;
  return number + QLatin1Char(' ') + text.mid(number.size());
}

void DialogScrollBar::MoveTo(double target) {
  const double now = Value();
  if (std::isnan(target) || std::fabs(target - now) < step_ / 2) return;
  const double pos = std::clamp(target - offset_, static_cast<double>(minimum()), static_cast<double>(maximum()));
  const int whole = static_cast<int>(std::floor(pos));
  Report(SB_THUMBTRACK, whole);
  Report(SB_THUMBPOSITION, whole);
  const double goal = pos + offset_;
  for (int i = 0; step_ > 0 && i < 100; ++i) {
    const double before = Value();
    if (std::fabs(before + step_ - goal) >= std::fabs(before - goal)) break;
    Report(SB_LINERIGHT, 0);
    if (Value() == before) break;  // held at its end
  }
  Report(SB_ENDSCROLL, 0);
}

void DialogScrollBar::keyPressEvent(QKeyEvent* e) {
  const int code = KeyCode(e, Mirrored());
  if (code < 0) {
    QWidget::keyPressEvent(e);
    return;
  }
  e->accept();
  Report(code, 0);
}

void DialogScrollBar::keyReleaseEvent(QKeyEvent* e) {
  if (KeyCode(e, Mirrored()) < 0) {
    QWidget::keyReleaseEvent(e);
    return;
  }
  e->accept();
  if (!e->isAutoRepeat()) Report(SB_ENDSCROLL, 0);
}

// Tab leaves a bar for the first tab stop ("Turn On"), Shift+Tab for the last.
bool DialogScrollBar::focusNextPrevChild(bool next) {
  QWidget* target = nullptr;
  for (QObject* o : parentWidget()->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (w == nullptr || w == this || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || w->isHidden())
      continue;
    target = w;
    if (next) break;
  }
  if (target == nullptr) return QScrollBar::focusNextPrevChild(next);
  target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void DialogScrollBar::paintEvent(QPaintEvent* e) {
  QScrollBar::paintEvent(e);
  if (!hasFocus()) return;
  // A frame of its own: the style's focus mark on a scroll bar is a faint
  // tint, easy to miss.
  QPainter painter(this);
  painter.setPen(QPen(FrameColour(), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect().adjusted(1, 1, -1, -1));
}

void DialogScrollBar::mousePressEvent(QMouseEvent* e) {
  int before = actions_;
  QScrollBar::mousePressEvent(e);
  if (actions_ != before || isSliderDown()) {
    pressed_ = true;
    thumbDown_ = isSliderDown();
    if (thumbDown_ && actions_ == before) lastTrack_ = held_;
  }
}

void DialogScrollBar::mouseReleaseEvent(QMouseEvent* e) {
  QScrollBar::mouseReleaseEvent(e);
  if (!pressed_ || e->buttons() != Qt::NoButton) return;
  pressed_ = false;
  if (thumbDown_) Report(SB_THUMBPOSITION, lastTrack_);
  thumbDown_ = false;
  Report(SB_ENDSCROLL, 0);
}

void DialogScrollBar::wheelEvent(QWheelEvent* e) {
  QPoint d = e->angleDelta();
  wheel_ += std::abs(d.y()) >= std::abs(d.x()) ? d.y() : d.x();
  e->accept();
  // One line step per notch; away from the user is to the left (up).
  while (wheel_ >= kWheelNotch) {
    wheel_ -= kWheelNotch;
    Report(SB_LINELEFT, 0);
  }
  while (wheel_ <= -kWheelNotch) {
    wheel_ += kWheelNotch;
    Report(SB_LINERIGHT, 0);
  }
}

// Qt's own menu would set the value directly for "Scroll here"; this one
// reports codes like every other action.
void DialogScrollBar::contextMenuEvent(QContextMenuEvent* e) {
  if (pressed_) return;
  QMenu menu(this);
  QAction* here = menu.addAction(QStringLiteral("Scroll Here"));
  menu.addSeparator();
  QAction* toMin = menu.addAction(QStringLiteral("Left Edge"));
  QAction* toMax = menu.addAction(QStringLiteral("Right Edge"));
  menu.addSeparator();
  QAction* pageSub = menu.addAction(QStringLiteral("Page Left"));
  QAction* pageAdd = menu.addAction(QStringLiteral("Page Right"));
  menu.addSeparator();
  QAction* lineSub = menu.addAction(QStringLiteral("Scroll Left"));
  QAction* lineAdd = menu.addAction(QStringLiteral("Scroll Right"));
  int at = ValueAt(e->pos());
  QAction* chosen = menu.exec(e->globalPos());
  if (chosen == nullptr) return;
  const bool mirrored = Mirrored();
  auto side = [&](int code) { Report(mirrored ? Mirror(code) : code, 0); };
  if (chosen == here) {
    Report(SB_THUMBTRACK, at);
    Report(SB_THUMBPOSITION, at);
  } else if (chosen == toMin) {
    side(SB_LEFT);
  } else if (chosen == toMax) {
    side(SB_RIGHT);
  } else if (chosen == pageSub) {
    side(SB_PAGELEFT);
  } else if (chosen == pageAdd) {
    side(SB_PAGERIGHT);
  } else if (chosen == lineSub) {
    side(SB_LINELEFT);
  } else if (chosen == lineAdd) {
    side(SB_LINERIGHT);
  }
  Report(SB_ENDSCROLL, 0);
}

void DialogScrollBar::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) frameColour_.reset();
  QScrollBar::changeEvent(e);
}

void DialogScrollBar::resizeEvent(QResizeEvent* e) {
  frameColour_.reset();
  QScrollBar::resizeEvent(e);
}

bool DialogScrollBar::Mirrored() const { return isRightToLeft(); }

QColor DialogScrollBar::FrameColour() {
  if (frameColour_) return *frameColour_;
  // The trough as the style paints it, beside the frame's line and in the
  // middle: a dark palette's highlight can be nearly the trough's colour.
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  opt.state &= ~QStyle::State_HasFocus;
  opt.subControls = QStyle::SC_ScrollBarGroove;
  QImage image(size(), QImage::Format_RGB32);
  image.fill(palette().color(QPalette::Window));
  {
    QPainter p(&image);
    style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
  }
  std::vector<QColor> behind{palette().color(QPalette::Window)};
  const QRect groove = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, this) & rect();
  if (!groove.isEmpty()) {
    const QPoint c = groove.center();
    for (QPoint p : {c, QPoint(c.x(), std::min(groove.bottom(), 3)), QPoint(c.x(), std::max(groove.top(), height() - 4))})
      behind.push_back(image.pixelColor(p));
  }
  frameColour_ = FocusFrameColour({palette().color(QPalette::Highlight), palette().color(QPalette::WindowText)}, behind);
  return *frameColour_;
}

void DialogScrollBar::OnAction(int action) {
  ++actions_;
  int dragged = sliderPosition();
  // Put the thumb back; only the handler's SetScrollPos moves it. Qt
  // commits sliderPosition() once this slot returns.
  setSliderPosition(held_);
  switch (action) {
    case SliderSingleStepSub: Report(SB_LINELEFT, 0); break;
    case SliderSingleStepAdd: Report(SB_LINERIGHT, 0); break;
    case SliderPageStepSub: Report(SB_PAGELEFT, 0); break;
    case SliderPageStepAdd: Report(SB_PAGERIGHT, 0); break;
    case SliderToMinimum: Report(SB_LEFT, 0); break;
    case SliderToMaximum: Report(SB_RIGHT, 0); break;
    case SliderMove:
      lastTrack_ = dragged;
      Report(SB_THUMBTRACK, dragged);
      break;
    default: break;
  }
}

void DialogScrollBar::Report(int code, int pos) {
  dialog_.SendMessage(dlg_, WM_HSCROLL, MAKEWPARAM(static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(pos)),
                      self_);
}

int DialogScrollBar::ValueAt(QPoint p) {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  QRect groove = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, this);
  QRect thumb = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
  int len = thumb.width();
  int offset = p.x() - groove.x();
  int span = groove.width() - len;
  return QStyle::sliderValueFromPosition(minimum(), maximum(), offset - len / 2, std::max(span, 0), opt.upsideDown);
}

}  // namespace sonvex
