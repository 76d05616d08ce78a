// A dialog's static text. A caption that labels a control shows the letter
// that focuses it underlined, while its text stays what the template says.
#pragma once

#include <QLabel>
#include <QString>

namespace sonvex {

class CaptionLabel : public QLabel {
 public:
  CaptionLabel(const QString& caption, QWidget* parent) : QLabel(caption, parent) {}

  // Underlines the text's character at `index`; -1 for none.
  void SetMnemonicAt(qsizetype index);
  qsizetype MnemonicAt() const { return mnemonicAt_; }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  qsizetype mnemonicAt_ = -1;
};

}  // namespace sonvex
