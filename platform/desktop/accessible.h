// The dialog's controls as assistive technology sees them.
#pragma once

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>

namespace sonvex {

class DialogPushButton;
class DialogScrollBar;

// A bar as assistive technology sees it: its value is the read-out's, and
// a value set from outside moves it through the scroll codes, as the mouse does.
class BarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit BarAccessible(DialogScrollBar* bar);

  void* interface_cast(QAccessible::InterfaceType t) override;
  QString text(QAccessible::Text t) const override;
  QStringList keyBindingsForAction(const QString& action) const override;
  QVariant currentValue() const override;
  void setCurrentValue(const QVariant& value) override;
  QVariant maximumValue() const override;
  QVariant minimumValue() const override;
  QVariant minimumStepSize() const override;

 private:
  DialogScrollBar* bar_;
};

// A push button; one that switches something is checked while it shows the
// caption that means on, so that a screen reader says the change.
class SwitchAccessible : public QAccessibleWidget {
 public:
  explicit SwitchAccessible(DialogPushButton* button);

  QString text(QAccessible::Text t) const override;
  QAccessible::Role role() const override;
  QAccessible::State state() const override;
  QStringList actionNames() const override;
  void doAction(const QString& action) override;

 private:
  DialogPushButton* button_;
};

// The factory Qt asks for the interface of each object: the bars, the push
// buttons and the dialog's top-level widget; null for what Qt describes itself.
QAccessibleInterface* DialogAccessible(const QString& className, QObject* object);

}  // namespace sonvex
