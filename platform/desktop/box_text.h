// The text of a message box: cut to what a box can show, the detail wrapped
// at spaces where a command or a path is not split.
#pragma once

#include <QString>

#include <string_view>

namespace sonvex {

// The width of a line of a box's detail; a whole word always fits.
inline constexpr qsizetype kBoxWrapChars = 64;

// The part of a text a message box shows: over-long words and lines and
// lines past a dozen are cut, each cut marked with an ellipsis.
QString ShownInBox(std::string_view bytes);

// `text` with its lines broken at spaces to `width` characters at most: never
// inside a quoted command, a bracket or a word (so a path or a word longer
// than a line stands on a line of its own).
QString WrappedForBox(const QString& text, qsizetype width);

}  // namespace sonvex
