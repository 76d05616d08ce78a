#include "platform/desktop/qt_dialog.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>
#include <cstdlib>

namespace sonvex {
namespace {

constexpr int kWheelNotch = 120;  // angle delta of one notch

QString FromBytes(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The top-level widget of a dialog: the keys the dialog itself answers and
// the close box. Everything else goes through the handler.
class DialogWidget : public QWidget {
 public:
  DialogWidget(Dialog& dialog, HWND wnd) : dialog_(dialog), wnd_(wnd) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape) {
      e->accept();
      dialog_.SendMessage(wnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
      return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      // Buttons without a default role pass Enter up to here. A focused push
      // button is pressed, as Space presses it; anything else asks for the
      // default id, IDOK. Once per press: a held key must not toggle the tone
      // on and off.
      e->accept();
      if (e->isAutoRepeat()) return;
      auto* push = qobject_cast<QPushButton*>(focusWidget());
      if (push != nullptr && push->isEnabled()) {
        push->click();
      } else {
        dialog_.SendMessage(wnd_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      }
      return;
    }
    QWidget::keyPressEvent(e);
  }
  void closeEvent(QCloseEvent* e) override {
    // The handler decides; its default processing ends the window.
    e->ignore();
    dialog_.SendMessage(wnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
  }

 private:
  Dialog& dialog_;
  HWND wnd_;
};

// A scroll bar whose thumb shows only what the program set: every user
// action is reported as a scroll code and Qt's own step is undone before the
// handler sees it.
class DialogScrollBar : public QScrollBar {
 public:
  DialogScrollBar(QWidget* parent, Dialog& dialog, HWND dlg, HWND self)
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

  void SetHeldRange(int minPos, int maxPos) {
    programmatic_ = true;
    setRange(minPos, maxPos);  // Qt too keeps a maximum below the minimum at the minimum
    held_ = ClampScrollPos(held_, minPos, maxPos);
    setValue(held_);
    programmatic_ = false;
  }
  int SetHeld(int pos) {
    int previous = held_;
    programmatic_ = true;
    held_ = ClampScrollPos(pos, minimum(), maximum());
    setValue(held_);
    setSliderPosition(held_);
    programmatic_ = false;
    return previous;
  }

  // The static that reads out this bar's value: what assistive technology
  // is told the value is.
  void SetReadOut(QLabel* readOut, int offset, double step) {
    readOut_ = readOut;
    offset_ = offset;
    step_ = step;
  }
  QLabel* ReadOut() const { return readOut_; }
  int Offset() const { return offset_; }
  double Step() const { return step_; }
  // The read-out's number ("1000.2Hz" is 1000.2), else the thumb's.
  double Value() const {
    bool ok = false;
    const double v = readOut_ ? NumberPart(readOut_->text()).toDouble(&ok) : 0;
    return ok ? v : held_ + offset_;
  }
  // The read-out as said aloud: "1000.2 Hz".
  QString ValueText() const {
    if (!readOut_) return QString::number(Value());
    const QString text = readOut_->text();
    const QString number = NumberPart(text);
    if (number.isEmpty() || number.size() == text.size()) return text;
    return number + QLatin1Char(' ') + text.mid(number.size());
  }
  // Moves the bar to the value nearest `target` that its steps reach, by
  // the codes a user's drag and arrow clicks give: the thumb to the whole
  // position below, then line steps while they bring it nearer.
  void MoveTo(double target) {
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

 protected:
  // A focused scroll bar control's keys; the rest (Escape, Enter) go on to the dialog.
  static int KeyCode(const QKeyEvent* e) {
    if (e->modifiers() & ~Qt::KeypadModifier) return -1;
    switch (e->key()) {
      case Qt::Key_Left: case Qt::Key_Up: return SB_LINELEFT;
      case Qt::Key_Right: case Qt::Key_Down: return SB_LINERIGHT;
      case Qt::Key_PageUp: return SB_PAGELEFT;
      case Qt::Key_PageDown: return SB_PAGERIGHT;
      case Qt::Key_Home: return SB_LEFT;
      case Qt::Key_End: return SB_RIGHT;
      default: return -1;
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    const int code = KeyCode(e);
    if (code < 0) {
      QWidget::keyPressEvent(e);
      return;
    }
    e->accept();
    Report(code, 0);
  }
  void keyReleaseEvent(QKeyEvent* e) override {
    if (KeyCode(e) < 0) {
      QWidget::keyReleaseEvent(e);
      return;
    }
    e->accept();
    if (!e->isAutoRepeat()) Report(SB_ENDSCROLL, 0);
  }
  // Tab leaves a bar for the first tab stop ("Turn On"), Shift+Tab for the last.
  bool focusNextPrevChild(bool next) override {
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
  void paintEvent(QPaintEvent* e) override {
    QScrollBar::paintEvent(e);
    if (!hasFocus()) return;
    // A frame in the highlight colour: the style's own focus mark on a
    // scroll bar is a faint tint, easy to miss.
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
  }
  void mousePressEvent(QMouseEvent* e) override {
    int before = actions_;
    QScrollBar::mousePressEvent(e);
    if (actions_ != before || isSliderDown()) {
      pressed_ = true;
      thumbDown_ = isSliderDown();
      if (thumbDown_ && actions_ == before) lastTrack_ = held_;
    }
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    QScrollBar::mouseReleaseEvent(e);
    if (!pressed_ || e->buttons() != Qt::NoButton) return;
    pressed_ = false;
    if (thumbDown_) Report(SB_THUMBPOSITION, lastTrack_);
    thumbDown_ = false;
    Report(SB_ENDSCROLL, 0);
  }
  void wheelEvent(QWheelEvent* e) override {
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
  void contextMenuEvent(QContextMenuEvent* e) override {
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
    if (chosen == here) {
      Report(SB_THUMBTRACK, at);
      Report(SB_THUMBPOSITION, at);
    } else if (chosen == toMin) {
      Report(SB_LEFT, 0);
    } else if (chosen == toMax) {
      Report(SB_RIGHT, 0);
    } else if (chosen == pageSub) {
      Report(SB_PAGELEFT, 0);
    } else if (chosen == pageAdd) {
      Report(SB_PAGERIGHT, 0);
    } else if (chosen == lineSub) {
      Report(SB_LINELEFT, 0);
    } else if (chosen == lineAdd) {
      Report(SB_LINERIGHT, 0);
    }
    Report(SB_ENDSCROLL, 0);
  }

 private:
  void OnAction(int action) {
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
  void Report(int code, int pos) {
    dialog_.SendMessage(dlg_, WM_HSCROLL, MAKEWPARAM(static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(pos)),
                        self_);
  }
  int ValueAt(QPoint p) {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    QRect groove = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, this);
    QRect thumb = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    int len = thumb.width();
    int offset = p.x() - groove.x();
    int span = groove.width() - len;
    return QStyle::sliderValueFromPosition(minimum(), maximum(), offset - len / 2, std::max(span, 0), opt.upsideDown);
  }

  static QString NumberPart(const QString& text) {
    qsizetype n = 0;
    while (n < text.size() && (text[n].isDigit() || text[n] == QLatin1Char('.') || (n == 0 && text[n] == QLatin1Char('-'))))
      ++n;
    return text.left(n);
  }

  Dialog& dialog_;
  HWND dlg_, self_;
  QPointer<QLabel> readOut_;
  int offset_ = 0;
  double step_ = 1;
  int held_ = 0;
  bool programmatic_ = false;
  int actions_ = 0;
  bool pressed_ = false, thumbDown_ = false;
  int lastTrack_ = 0;
  int wheel_ = 0;
};

// A bar as assistive technology sees it: its value is the read-out's, and
// a value set from outside moves it through the scroll codes, as the mouse does.
class BarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit BarAccessible(DialogScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar), bar_(bar) {}

  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return bar_->ValueText();
    return QAccessibleWidget::text(t);
  }
  QVariant currentValue() const override { return bar_->Value(); }
  void setCurrentValue(const QVariant& value) override {
    bool ok = false;
    const double v = value.toDouble(&ok);
    if (ok) bar_->MoveTo(v);
  }
  QVariant maximumValue() const override { return static_cast<double>(bar_->maximum() + bar_->Offset()); }
  QVariant minimumValue() const override { return static_cast<double>(bar_->minimum() + bar_->Offset()); }
  QVariant minimumStepSize() const override { return bar_->Step(); }

 private:
  DialogScrollBar* bar_;
};

QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
  if (auto* bar = dynamic_cast<DialogScrollBar*>(object)) return new BarAccessible(bar);
  if (auto* top = dynamic_cast<DialogWidget*>(object)) return new QAccessibleWidget(top, QAccessible::Dialog);
  return nullptr;
}

QFont DialogFont(const DialogTemplate& tmpl) {
  if (!(tmpl.style & DS_SETFONT) || tmpl.fontName.empty()) return QApplication::font();
  // Without the named face, fall back to the platform's sans-serif rather
  // than whatever the font matcher happens to try first.
  QFont font(QStringList{QString::fromStdString(tmpl.fontName), QStringLiteral("Sans Serif")},
             tmpl.fontPoints > 0 ? tmpl.fontPoints : 8);
  font.setStyleHint(QFont::SansSerif);
  return font;
}

}  // namespace

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  long long p = static_cast<long long>(number) * numerator;
  long long d = denominator;
  if (d < 0) {
    p = -p;
    d = -d;
  }
  long long r = p >= 0 ? (p + d / 2) / d : (p - d / 2) / d;
  return static_cast<int>(std::clamp<long long>(r, INT32_MIN, INT32_MAX));
}

// A word longer than kBoxWordChars characters, a line longer than
// kBoxLineChars and more than kBoxLines lines are cut. A setting quoted in a
// box can be megabytes long: laid out whole it would hold the first window up
// for seconds, and a word too long to wrap would run off the box.
namespace {
constexpr qsizetype kBoxWordChars = 60;
constexpr qsizetype kBoxLineChars = 400;
constexpr int kBoxLines = 12;
constexpr qsizetype kBoxWrapChars = 64;  // a line of the detail; a whole word always fits
}  // namespace

QString ShownInBox(std::string_view bytes) {
  const QChar ellipsis(0x2026);
  const QString all = FromBytes(bytes);
  QString shown;
  auto cut = [&] {
    if (!shown.isEmpty() && shown.back().isHighSurrogate()) shown.chop(1);  // never half a character
    shown += ellipsis;
  };
  int lines = 1;
  qsizetype lineChars = 0, wordChars = 0;
  bool lineCut = false, wordCut = false;
  for (const QChar c : all) {
    if (c == u'\n') {
      if (lines == kBoxLines) {
        shown += u'\n';
        shown += ellipsis;
        break;
      }
      ++lines;
      shown += c;
      lineChars = wordChars = 0;
      lineCut = wordCut = false;
      continue;
    }
    if (lineCut) continue;
    if (c.isSpace()) {
      wordChars = 0;
      wordCut = false;
    } else if (wordCut) {
      continue;
    } else if (++wordChars > kBoxWordChars) {
      cut();
      wordCut = true;
      continue;
    }
    if (++lineChars > kBoxLineChars) {
      cut();
      lineCut = true;
      continue;
    }
    shown += c;
  }
  return shown;
}

QString WrappedForBox(const QString& text, qsizetype width) {
  QString out;
  const QStringList paragraphs = text.split(u'\n');
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out += u'\n';
    // The pieces between spaces where a line may break: not inside a quoted
    // command or a bracket that closes within a line (a stray quote holds nothing).
    const QString& para = paragraphs[p];
    QStringList units;
    QString unit;
    qsizetype heldTo = -1;  // no break up to this index
    for (qsizetype i = 0; i < para.size(); ++i) {
      const QChar c = para[i];
      if (i > heldTo && (c == u'"' || c == u'(')) {
        const qsizetype close = para.indexOf(c == u'"' ? u'"' : u')', i + 1);
        if (close > i && close - i < width) heldTo = close;
      }
      if (c == u' ' && i > heldTo) {
        units << unit;
        unit.clear();
        continue;
      }
      unit += c;
    }
    units << unit;
    qsizetype lineChars = 0;
    for (qsizetype i = 0; i < units.size(); ++i) {
      if (i > 0 && lineChars > 0 && lineChars + 1 + units[i].size() > width) {
        out += u'\n';
        lineChars = 0;
      } else if (i > 0) {
        out += u' ';
        ++lineChars;
      }
      out += units[i];
      lineChars += units[i].size();
    }
  }
  return out;
}

QtDialog::QtDialog() : queue_(new Posted[kQueueCapacity]) {
  QAccessible::installFactory(DialogAccessible);  // once per process: Qt keeps one of each
  barStyle_.reset(QStyleFactory::create(QStringLiteral("Fusion")));
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnWake(); });
  }
  holdGuard_ = std::make_unique<QTimer>();
  holdGuard_->setSingleShot(true);
  holdGuard_->setTimerType(Qt::PreciseTimer);
  QObject::connect(holdGuard_.get(), &QTimer::timeout, holdGuard_.get(), [this] {
    // Timers fire in the order of their moments, so a tick that was only
    // late has come by now: what still waits, waits for one that will not.
    releaseBy_ = guardAt_;
    DrainPosted();
  });
  dueTimer_ = std::make_unique<QTimer>();
  dueTimer_->setSingleShot(true);
  dueTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(dueTimer_.get(), &QTimer::timeout, dueTimer_.get(), [this] {
    lastDueWake_ = MonotonicNow();
    DrainPosted();
  });
}

QtDialog::~QtDialog() {
  holdGuard_.reset();
  dueTimer_.reset();
  notifier_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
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
  QFontMetrics fm(font);
  int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  int baseX = std::max(1, (letters / 26 + 1) / 2);
  int baseY = std::max(1, fm.height());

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
        button = new QCheckBox(caption, parent);  // Qt toggles the mark itself
      } else {
        auto* push = new QPushButton(caption, parent);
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
      auto* label = new QLabel(caption, parent);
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
  widget->setAccessibleName(FromBytes(a.name));
  if (auto* bar = dynamic_cast<DialogScrollBar*>(widget)) {
    bar->setFocusPolicy(Qt::ClickFocus);  // a click or its letter, never Tab
    const HWND readOut = GetDlgItem(dialog, a.readOutId);
    if (auto* label = qobject_cast<QLabel*>(Widget(readOut))) {
      bar->SetReadOut(label, a.readOutOffset, a.valueStep);
      label->setBuddy(bar);  // the labelled-by and label-for relations
      windows_[readOut].readOutOf = self;
    }
  }
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(a.mnemonic)));
  if (letter >= 'A' && letter <= 'Z') {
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
    button->setText(s);
  } else if (auto* label = qobject_cast<QLabel*>(w->widget.data())) {
    label->setText(s);
    QWidget* bar = w->readOutOf != 0 ? Widget(w->readOutOf) : nullptr;
    if (bar != nullptr) {  // Qt passes it on only while assistive technology listens
      QAccessibleValueChangeEvent changed(bar, dynamic_cast<DialogScrollBar*>(bar)->Value());
      QAccessible::updateAccessibility(&changed);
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
  if (holding_) Wake();  // what waited for this window's ticks is due now
  return true;
}

bool QtDialog::IsWindow(HWND wnd) { return Find(wnd) != nullptr; }

bool QtDialog::PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return Post(Posted{wnd, msg, wParam, lParam, false, 0});
}

bool QtDialog::PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
  return Post(Posted{wnd, msg, wParam, lParam, true, dueAt});
}

bool QtDialog::Post(const Posted& p) {
  if (wakeFd_ < 0) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (count_ == kQueueCapacity) return false;
    queue_[(head_ + count_) % kQueueCapacity] = p;
    ++count_;
    wake = !wakePending_;  // a batch of posts wakes the window once
    wakePending_ = true;
  }
  if (wake) Wake();
  return true;
}

void QtDialog::Wake() {
  std::uint64_t one = 1;
  wakeWrites_.fetch_add(1, std::memory_order_relaxed);
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void QtDialog::OnWake() {
  // Read before the ring is looked at: a post after this point either is
  // seen by this drain or wakes the window again.
  std::uint64_t pending;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &pending, sizeof pending);
  DrainPosted();
}

bool QtDialog::MustWait(const Posted& p, Nanoseconds& deadline) {
  if (!p.timed) return false;
  const Window* w = FindDialog(p.wnd);
  if (w == nullptr) return false;
  if (w->schedule.TickDueBefore(p.at)) {
    deadline = p.at + kHoldSlack;
    if (deadline > releaseBy_) return true;
  }
  // Not before its moment: a buffer comes back when it has been heard.
  return p.at > MonotonicNow();
}

void QtDialog::ReleaseTimed(HWND wnd) {
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    for (std::size_t i = 0; i < count_; ++i) {
      Posted& p = queue_[(head_ + i) % kQueueCapacity];
      if (p.timed && p.wnd == wnd) p.at = INT64_MIN;
    }
    wakePending_ = true;
  }
  Wake();
}

void QtDialog::DrainPosted() {
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    wakePending_ = false;
    budget = count_;  // later posts wait for the next wake, so input is never starved
  }
  holding_ = false;
  for (; budget > 0; --budget) {
    Posted p;
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (count_ == 0) break;  // a nested drain took them
      p = queue_[head_];
    }
    // Only this thread takes from the ring, so the head stays put meanwhile.
    Nanoseconds deadline = 0;
    if (MustWait(p, deadline)) {
      {
        // The tick (or a timer) resumes the drain: posts behind it need not wake us.
        std::lock_guard<std::mutex> lock(queueLock_);
        wakePending_ = true;
      }
      holding_ = true;
      const Nanoseconds now = MonotonicNow();
      if (deadline != 0 && (!holdGuard_->isActive() || guardAt_ != deadline)) {
        guardAt_ = deadline;
        holdGuard_->start(static_cast<int>(std::max<Nanoseconds>(0, (deadline - now + 999999) / 1000000)));
      }
      // At its moment, batched with what falls due soon after.
      const Nanoseconds due = std::max(p.at, lastDueWake_ + kDueBatch);
      if (p.at > now && (!dueTimer_->isActive() || dueAt_ != due)) {
        dueAt_ = due;
        dueTimer_->start(static_cast<int>(std::max<Nanoseconds>(0, (due - now + 999999) / 1000000)));
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      head_ = (head_ + 1) % kQueueCapacity;
      --count_;
    }
    SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  }
  if (holdGuard_->isActive()) holdGuard_->stop();
  if (dueTimer_->isActive()) dueTimer_->stop();
}

void QtDialog::DeliverDueBy(Nanoseconds moment) {
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    budget = count_;
  }
  for (; budget > 0; --budget) {
    Posted p;
    {
      std::lock_guard<std::mutex> lock(queueLock_);
      if (count_ == 0) return;
      p = queue_[head_];
      if (p.timed && p.at > moment) return;
      head_ = (head_ + 1) % kQueueCapacity;
      --count_;
    }
    SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  }
}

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
  if (*firedDue > MonotonicNow()) {  // a firing left over from before the timer was set again
    ArmTimer(*w, fired, MonotonicNow());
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
  if (holding_) DrainPosted();  // the tick may be what the head waited for
}

void QtDialog::HandleTick(HWND wnd, std::uintptr_t id, Nanoseconds due) {
  // The wake-up for posts and the timer may come in either order once both
  // are late: what is due by the tick's moment goes first.
  DeliverDueBy(due);
  Window* w = FindDialog(wnd);
  // Ended, killed or set afresh meanwhile: this tick is no longer due.
  if (w == nullptr || w->schedule.NextTickOf(id) != due) return;
  const Nanoseconds now = MonotonicNow();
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
  const Nanoseconds now = MonotonicNow();
  w->schedule.Set(id, period, tickMoment_.value_or(now));
  ArmTimer(*w, id, now);
  if (holding_) Wake();  // the tick the head waits for may have moved
  return id == 0 ? 1 : id;
}

bool QtDialog::KillTimer(HWND wnd, std::uintptr_t id) {
  Window* w = FindDialog(wnd);
  if (w == nullptr) return false;
  w->schedule.Kill(id);
  if (holding_) Wake();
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
  bool pending;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    pending = count_ > 0;
  }
  if (pending) Wake();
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
  if (first != nullptr && widget->focusWidget() == nullptr) first->setFocus(Qt::ActiveWindowFocusReason);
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
