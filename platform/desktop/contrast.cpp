/*
 * Picks a colour that stands out against several others at once: each candidate is judged by its
 * lowest contrast ratio, and black or white steps in when none reaches the threshold.
 */
#include "platform/desktop/contrast.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvex {
namespace {

constexpr double kEnough = 3.0;  // what a focus mark needs against what it borders

double Linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

double Luminance(const QColor& c) {
  const QColor rgb = c.toRgb();
  return 0.2126 * Linear(rgb.redF()) + 0.7152 * Linear(rgb.greenF()) + 0.0722 * Linear(rgb.blueF());
}

// With nothing behind, the result is infinity, so the first candidate passes.
double Worst(const QColor& c, const std::vector<QColor>& behind) {
  double worst = std::numeric_limits<double>::infinity();
  for (const QColor& b : behind) worst = std::min(worst, ContrastRatio(c, b));
  return worst;
}

}  // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor FocusFrameColour(const std::vector<QColor>& candidates, const std::vector<QColor>& behind) {
  for (const QColor& c : candidates)
    if (Worst(c, behind) >= kEnough) return c;
  const QColor black(Qt::black), white(Qt::white);
  // Equal scores give black: with both black and white behind, each scores 1.
  return Worst(black, behind) >= Worst(white, behind) ? black : white;
}

}  // namespace sonvex
