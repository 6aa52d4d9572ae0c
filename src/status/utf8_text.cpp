#include "status/utf8_text.h"

#include <cstddef>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at p (unLeft bytes available), 0 when there is none.
size_t SequenceLength(const unsigned char* p, size_t unLeft) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    return 1;
  }
  size_t unLength = 0;
  // The second byte's range shuts out overlong forms (E0, F0), surrogates (ED) and code points
  // above U+10FFFF (F4); C0, C1 and F5 to FF never lead.
  unsigned char byLow = 0x80;
  unsigned char byHigh = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    unLength = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    unLength = 3;
    byLow = c == 0xE0 ? 0xA0 : 0x80;
    byHigh = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    unLength = 4;
    byLow = c == 0xF0 ? 0x90 : 0x80;
    byHigh = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (unLeft < unLength || p[1] < byLow || p[1] > byHigh) {
    return 0;
  }
  for (size_t i = 2; i < unLength; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
  }
  return unLength;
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
      ++i;
    } else {
      strOut.append(strText, i, unLength);
      i += unLength;
    }
  }
  return strOut;
}
