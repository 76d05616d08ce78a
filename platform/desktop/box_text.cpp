#include "platform/desktop/box_text.h"

#include <QStringList>

#include "platform/desktop/text_bytes.h"

namespace sonvex {

// A word longer than kBoxWordChars characters, a line longer than
// kBoxLineChars and more than kBoxLines lines are cut. A setting quoted in a
// box can be megabytes long: laying all of it out holds the first window up
// for seconds, and a word too long to wrap runs off the box.
namespace {
constexpr qsizetype kBoxWordChars = 60;
constexpr qsizetype kBoxLineChars = 400;
constexpr int kBoxLines = 12;
}  // namespace

QString ShownInBox(std::string_view bytes) {
  const QChar ellipsis(0x2026);
  const QString all = FromBytes(bytes);
  QString shown;
  auto cut = [&] {
    if (!shown.isEmpty() && shown.back().isHighSurrogate()) shown.chop(1);  // never half a character
    shown += ellipsis;
  };
  int lines = 1;
  qsizetype lineChars = 0, wordChars = 0;
  bool lineCut = false, wordCut = false;
  for (const QChar c : all) {
    if (c == u'\n') {
      if (lines == kBoxLines) {
        shown += u'\n';
        shown += ellipsis;
        break;
      }
      ++lines;
      shown += c;
      lineChars = wordChars = 0;
      lineCut = wordCut = false;
      continue;
    }
    if (lineCut) continue;
    if (c.isSpace()) {
      wordChars = 0;
      wordCut = false;
    } else if (wordCut) {
      continue;
    } else if (++wordChars > kBoxWordChars) {
      cut();
      wordCut = true;
      continue;
    }
    if (++lineChars > kBoxLineChars) {
      cut();
      lineCut = true;
      continue;
    }
    shown += c;
  }
  return shown;
}

QString WrappedForBox(const QString& text, qsizetype width) {
  QString out;
  const QStringList paragraphs = text.split(u'\n');
  for (qsizetype p = 0; p < paragraphs.size(); ++p) {
    if (p > 0) out += u'\n';
    // The pieces between spaces where a line may break: not inside a quoted
    // command or a bracket that closes within a line (a stray quote holds nothing).
    const QString& para = paragraphs[p];
    QStringList units;
    QString unit;
    qsizetype heldTo = -1;  // no break up to this index
    for (qsizetype i = 0; i < para.size(); ++i) {
      const QChar c = para[i];
      if (i > heldTo && (c == u'"' || c == u'(')) {
        const qsizetype close = para.indexOf(c == u'"' ? u'"' : u')', i + 1);
        if (close > i && close - i < width) heldTo = close;
      }
      if (c == u' ' && i > heldTo) {
        units << unit;
        unit.clear();
        continue;
      }
      unit += c;
    }
    units << unit;
    qsizetype lineChars = 0;
    for (qsizetype i = 0; i < units.size(); ++i) {
      if (i > 0 && lineChars > 0 && lineChars + 1 + units[i].size() > width) {
        out += u'\n';
        lineChars = 0;
      } else if (i > 0) {
        out += u' ';
        ++lineChars;
      }
      out += units[i];
      lineChars += units[i].size();
    }
  }
  return out;
}

}  // namespace sonvex
