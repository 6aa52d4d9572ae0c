/*
 * Checks text for well-formed UTF-8 and, when the check fails, rebuilds it in one more pass: each
 * well-formed sequence is copied as it stands and each byte that starts none becomes one U+FFFD. A
 * valid text costs a single scan and comes back unchanged.
 */
#include "status/utf8_text.h"

#include <cstddef>

#include "config/run_log.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at p (unLeft bytes available), 0 when there is none.
size_t SequenceLength(const unsigned char* p, size_t unLeft) {
  return p[0] < 0x80 ? 1 : Utf8SequenceLength(p, unLeft);
}

}  // namespace

bool IsValidUtf8(const std::string& strText) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(strText.data());
  for (size_t i = 0; i < strText.size();) {
    const size_t unLength = SequenceLength(p + i, strText.size() - i);
    if (unLength == 0) {
      return false;
    }
    i += unLength;
  }
  return true;
}

std::string ValidUtf8(const std::string& strText) {
  if (IsValidUtf8(strText)) {
    return strText;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(strText.data());
  std::string strOut;
  strOut.reserve(strText.size() + 8);
  for (size_t i = 0; i < strText.size();) {
    const size_t unLength = SequenceLength(p + i, strText.size() - i);
    if (unLength == 0) {
      strOut += kReplacement;
      // Only this one byte is dropped, so the byte after it is tried again as a start: an ASCII
      // letter that follows a cut-short sequence is kept.
      ++i;
    } else {
      strOut.append(strText, i, unLength);
      i += unLength;
    }
  }
  return strOut;
}
