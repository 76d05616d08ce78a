/*
 * Paints a label with one letter underlined by adding Qt's ampersand marks to a copy of the text
 * at paint time, so text() itself never changes; with no letter set, QLabel paints as usual.
 */
#include "platform/desktop/caption_label.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace sonvex {

void CaptionLabel::SetMnemonicAt(qsizetype index) {
  mnemonicAt_ = index >= 0 && index < text().size() ? index : -1;
  update();
}

void CaptionLabel::paintEvent(QPaintEvent* e) {
  if (mnemonicAt_ < 0) {
    QLabel::paintEvent(e);
    return;
  }
  // What QLabel draws for plain text, with the mark Qt's mnemonic drawing
  // reads: "&" before the letter, every other "&" doubled.
  QString marked = text();
  marked.replace(QLatin1Char('&'), QStringLiteral("&&"));
  qsizetype at = 0;
  // Each ampersand before the letter is now two characters and moves the insertion point by two:
  // for "A&B" with index 2, at is 1 + 2 = 3, and "A&&B" becomes "A&&&B".
  for (qsizetype i = 0; i < mnemonicAt_; ++i) at += text()[i] == QLatin1Char('&') ? 2 : 1;
  marked.insert(at, QLatin1Char('&'));

  QPainter painter(this);
  drawFrame(&painter);
  QStyleOption opt;
  opt.initFrom(this);
  const Qt::LayoutDirection direction = text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  int flags = static_cast<int>(QStyle::visualAlignment(direction, alignment()));
  if (wordWrap()) flags |= Qt::TextWordWrap;
  flags |= style()->styleHint(QStyle::SH_UnderlineShortcut, &opt, this) ? Qt::TextShowMnemonic : Qt::TextHideMnemonic;
  const int m = margin();
  style()->drawItemText(&painter, contentsRect().adjusted(m, m, -m, -m), flags, palette(), isEnabled(), marked,
                        foregroundRole());
}

}  // namespace sonvex
