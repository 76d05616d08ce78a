// Dialog units: positions and sizes in a template are quarters of the font's
// average character width and eighths of its height.
#pragma once

#include <QFont>

#include "platform/dialog.h"

namespace sonvex {

// number * numerator / denominator rounded to nearest, halves away from zero;
// -1 when denominator is 0. The rounding of the dialog-unit mapping.
int MulDiv(int number, int numerator, int denominator);

// The template's font, or the application's when it names none.
QFont DialogFont(const DialogTemplate& tmpl);

// The pixels of four horizontal and eight vertical dialog units in `font`.
void DialogBaseUnits(const QFont& font, int& baseX, int& baseY);

}  // namespace sonvex
