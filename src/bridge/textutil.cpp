/*
 * Trims by moving the two ends of a view, so the result points into the caller's text and nothing
 * is copied. ASCII ends are judged by their byte, others are decoded as UTF-8, and bytes that do
 * not decode count as text and stop the trim.
 */
#include "bridge/textutil.h"

#include "util/strings.h"

namespace zindle::bridge {

std::string_view trimSpace(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) {
      if (!util::IsAsciiSpace(text.front())) break;
      text.remove_prefix(1);
      continue;
    }
    const util::Rune r = util::DecodeRune(text, 0);
    if (!r.valid || !util::IsUnicodeSpace(r.cp)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) {
      if (!util::IsAsciiSpace(text.back())) break;
      text.remove_suffix(1);
      continue;
    }
    // The start of the last code point: at most four bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const util::Rune r = util::DecodeRune(text, start);
    // The decoded rune must reach exactly to the end: for "a" followed by C2 A0, start steps back
    // from 2 to 1, and both bytes go together.
    if (!r.valid || start + r.size != text.size() || !util::IsUnicodeSpace(r.cp)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

}  // namespace zindle::bridge
