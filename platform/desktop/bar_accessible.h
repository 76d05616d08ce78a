// The dialog's controls as assistive technology sees them.
#pragma once

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>

namespace sonvex {

class DialogScrollBar;

// A bar as assistive technology sees it: its value is the read-out's, and
// a value set from outside moves it through the scroll codes, as the mouse does.
class BarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit BarAccessible(DialogScrollBar* bar);

  void* interface_cast(QAccessible::InterfaceType t) override;
  QString text(QAccessible::Text t) const override;
  QVariant currentValue() const override;
  void setCurrentValue(const QVariant& value) override;
  QVariant maximumValue() const override;
  QVariant minimumValue() const override;
  QVariant minimumStepSize() const override;

 private:
  DialogScrollBar* bar_;
};

// The factory Qt asks for the interface of each object: the bars and the
// dialog's top-level widget; null for what Qt describes itself.
QAccessibleInterface* DialogAccessible(const QString& className, QObject* object);

}  // namespace sonvex
