/*
 * Presents the dialog's scroll bars to assistive technology as controls with a readable and
 * settable value. The factory at the end wraps a bar in BarAccessible and gives the top-level
 * widget the dialog role. The wrapper stores no value of its own: reads query the bar, and a new
 * value is passed to the bar's MoveTo.
 */
#include "platform/desktop/bar_accessible.h"

#include "platform/desktop/dialog_widget.h"
#include "platform/desktop/scroll_bar_control.h"

namespace sonvex {

BarAccessible::BarAccessible(DialogScrollBar* bar) : QAccessibleWidget(bar, QAccessible::ScrollBar), bar_(bar) {}

void* BarAccessible::interface_cast(QAccessible::InterfaceType t) {
  // Returns the address of the value-interface base, which can differ from the object's own
  // address under multiple inheritance.
  if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
  return QAccessibleWidget::interface_cast(t);
}

QString BarAccessible::text(QAccessible::Text t) const {
  if (t == QAccessible::Value) return bar_->ValueText();
  return QAccessibleWidget::text(t);
}

QVariant BarAccessible::currentValue() const { return bar_->Value(); }

void BarAccessible::setCurrentValue(const QVariant& value) {
  bool ok = false;
  const double v = value.toDouble(&ok);
  // Input that is not a number is dropped without moving the bar.
  if (ok) bar_->MoveTo(v);
}

// The offset is added to both limits, so their distance stays that of the bar's own range.
QVariant BarAccessible::maximumValue() const { return static_cast<double>(bar_->maximum() + bar_->Offset()); }
QVariant BarAccessible::minimumValue() const { return static_cast<double>(bar_->minimum() + bar_->Offset()); }
QVariant BarAccessible::minimumStepSize() const { return bar_->Step(); }

QAccessibleInterface* DialogAccessible(const QString&, QObject* object) {
  if (auto* bar = dynamic_cast<DialogScrollBar*>(object)) return new BarAccessible(bar);
  if (auto* top = dynamic_cast<DialogWidget*>(object)) return new QAccessibleWidget(top, QAccessible::Dialog);
  return nullptr;
}

}  // namespace sonvex
