// Contrast between colours as WCAG 2 measures it, for marks that must stand
// out in any palette.
#pragma once

#include <QColor>

#include <vector>

namespace sonvex {

// (L1 + 0.05) / (L2 + 0.05) of the lighter and the darker relative
// luminance: 1 for equal colours, 21 for black on white.
double ContrastRatio(const QColor& a, const QColor& b);

// The first of `candidates` with at least 3:1 against every colour in
// `behind`; else black or white, whichever stands out more.
QColor FocusFrameColour(const std::vector<QColor>& candidates, const std::vector<QColor>& behind);

}  // namespace sonvex
