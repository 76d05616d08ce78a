/*
 * Derives pixel base units from a dialog's font and supplies the rounded scaling that turns
 * template coordinates into pixels.
 */
#include "platform/desktop/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>
#include <QStringList>

#include <algorithm>
#include <cstdint>

namespace sonvex {

int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) return -1;
  long long p = static_cast<long long>(number) * numerator;
  long long d = denominator;
  if (d < 0) {
    p = -p;
    d = -d;
  }
  // Division truncates toward zero, so half the divisor is first added away from zero: 42 / 4
  // gives (42 + 2) / 4 = 11, and -42 / 4 gives -11.
  long long r = p >= 0 ? (p + d / 2) / d : (p - d / 2) / d;
  return static_cast<int>(std::clamp<long long>(r, INT32_MIN, INT32_MAX));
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

void DialogBaseUnits(const QFont& font, int& baseX, int& baseY) {
  QFontMetrics fm(font);
  int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average width of the 52 letters, rounded: 390 pixels give (15 + 1) / 2 = 8.
  baseX = std::max(1, (letters / 26 + 1) / 2);
  baseY = std::max(1, fm.height());
}

}  // namespace sonvex
