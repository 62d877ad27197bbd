// Splitting a text into the members of a list ("a, b,c"), the one splitter of keystrel: the
// comma lists of settings, inputs and HTTP headers, trace state and baggage members.
#pragma once

#include <string_view>
#include <vector>

#include "runkit/base/ascii.h"

namespace runkit {

// How the members of a list are trimmed: TrimBlanks, TrimAsciiSpace, TrimUnicodeSpace (utf8.h).
using Trimmer = std::string_view (*)(std::string_view);

// The members of the list `text` separated by `separator`, each trimmed by `trim`, those left
// empty dropped: "a, ,b," gives "a" and "b", an empty text none. The views point into `text`.
std::vector<std::string_view> SplitList(std::string_view text, char separator = ',',
                                        Trimmer trim = TrimBlanks);

// Every piece of `text` between separators, untrimmed, empty ones kept: "a;;b" gives "a", ""
// and "b"; an empty text gives one empty piece. The views point into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace runkit
