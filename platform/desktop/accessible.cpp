/*
 * Describes the dialog's scroll bars and push buttons to assistive technology through Qt's
 * accessibility interfaces. Qt calls the factory at the end with an object, and it picks the
 * wrapper by the object's dynamic type. Each wrapper keeps a pointer to its control and asks it
 * afresh on every query, so no copied state can go stale; whatever it does not answer itself goes
 * to QAccessibleWidget. Requests from outside travel the other way, as a move of the bar or a
 * click of the button.
 */
#include "platform/desktop/accessible.h"

#include <QKeySequence>

#include "platform/desktop/dialog_widget.h"
#include "platform/desktop/push_button.h"
#include "platform/desktop/scroll_bar_control.h"

namespace sonvex {

BarAccessible::BarAccessible(DialogScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar), bar_(bar) {}

void* BarAccessible::interface_cast(QAccessible::InterfaceType t) {
  // The result is a void pointer, so the cast has to select the value-interface base first; with
  // two base classes, a plain "this" could point at the wrong part of the object.
  if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
  return QAccessibleWidget::interface_cast(t);
}

QString BarAccessible::text(QAccessible::Text t) const {
  if (t == QAccessible::Value) return bar_->ValueText();
  if (t == QAccessible::Description) return bar_->Description();
  return QAccessibleWidget::text(t);
}

QStringList BarAccessible::keyBindingsForAction(const QString& action) const {
  // The caption's underlined letter: the bar has no text of its own for Qt to find it in.
  if (action == setFocusAction() && bar_->Mnemonic() != 0)
    return {QKeySequence(QKeyCombination(Qt::AltModifier, static_cast<Qt::Key>(bar_->Mnemonic())))
                .toString(QKeySequence::NativeText)};
  return QAccessibleWidget::keyBindingsForAction(action);
}

QVariant BarAccessible::currentValue() const { return bar_->Value(); }

void BarAccessible::setCurrentValue(const QVariant& value) {
  bool ok = false;
  const double v = value.toDouble(&ok);
  // A value that does not convert to a number leaves the bar where it is.
  if (ok) bar_->MoveTo(v);
}

// Both limits are shifted by the bar's offset: a range of 0 to 100 with an offset of 50 is
// reported as 50 to 150.
QVariant BarAccessible::maximumValue() const { return static_cast<double>(bar_->maximum() + bar_->Offset()); }
QVariant BarAccessible::minimumValue() const { return static_cast<double>(bar_->minimum() + bar_->Offset()); }
QVariant BarAccessible::minimumStepSize() const { return bar_->Step(); }

SwitchAccessible::SwitchAccessible(DialogPushButton* button)
    : QAccessibleWidget(button, QAccessible::Button), button_(button) {}

QString SwitchAccessible::text(QAccessible::Text t) const {
  // A name set explicitly on the button wins. Otherwise the caption serves without its mnemonic
  // marker, so "&Start" is read as "Start"; the removal works on a copy.
  if (t == QAccessible::Name && button_->accessibleName().isEmpty()) {
    QString caption = button_->text();
    return caption.remove(QLatin1Char('&'));
  }
  return QAccessibleWidget::text(t);
}

QAccessible::Role SwitchAccessible::role() const {
  // What Qt itself makes of a checkable button: the role with a checked
  // state that screen readers speak when it changes.
  return button_->Switches() ? QAccessible::CheckBox : QAccessible::Button;
}

QAccessible::State SwitchAccessible::state() const {
  QAccessible::State s = QAccessibleWidget::state();
  // Pressed means held down at this moment; on or off is reported separately as checked, and only
  // for a button that switches.
  s.pressed = button_->isDown();
  if (!button_->Switches()) return s;
  s.checkable = true;
  s.checked = button_->ReadsOn();
  return s;
}

QStringList SwitchAccessible::actionNames() const {
  // Press goes first, and the loop drops it from the inherited names so that it is not listed
  // twice.
  QStringList names{pressAction()};
  for (const QString& n : QAccessibleWidget::actionNames())
    if (n != pressAction()) names << n;
  return names;
}

void SwitchAccessible::doAction(const QString& action) {
  if (action == pressAction()) {
    // A press on a disabled button ends here without a click and is not passed on to the base
    // class.
    if (button_->isEnabled()) button_->click();
    return;
  }
  QAccessibleWidget::doAction(action);
}

QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
  if (auto* bar = dynamic_cast<DialogScrollBar*>(object)) return new BarAccessible(bar);
  // Every push button: Qt asks at creation, before the template says whether it switches.
  if (auto* push = dynamic_cast<DialogPushButton*>(object)) return new SwitchAccessible(push);
  if (auto* top = dynamic_cast<DialogWidget*>(object)) return new QAccessibleWidget(top, QAccessible::Dialog);
  return nullptr;
}

}  // namespace sonvex
