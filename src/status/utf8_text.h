#pragma once

#include <string>

// Texts of the configuration (a module address of SamvList.ini) reach the exposition, the JSON
// document and the page as they were written, and nothing makes them UTF-8. One bad byte in a
// label value makes a scraper refuse the whole exposition, so every such text passes through
// here first.

// Whether strText is well-formed UTF-8: no stray continuation byte, no sequence cut short, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& strText);

// strText with each byte that is not part of a well-formed sequence replaced by U+FFFD; a text
// that is valid comes back unchanged.
std::string ValidUtf8(const std::string& strText);
