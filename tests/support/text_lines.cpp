/*
 * Cuts captured output and word-list bytes into lines, joins lines into CR LF bytes, finds the
 * path of a kept list in error text and generates numbered lines of text. The functions keep no
 * state; KeptListPath builds on SplitLines, and SplitCrLfLines gives back what CrLfLines joined as
 * long as no line holds a CR LF itself.
 */
#include "support/text_lines.h"

namespace grav::testsupport {

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::vector<std::string> SplitCrLfLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(bytes.substr(start, end - start));
    if (start < bytes.size()) lines.push_back("unterminated:" + bytes.substr(start));
    return lines;
}

std::string CrLfLines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

std::string KeptListPath(const std::string& errors) {
    for (const std::string& line : SplitLines(errors)) {
        for (const char* start : {"gravlinder: the word list is kept in ",
                                  "gravlinder: the unsorted word list is kept in "}) {
            const std::string prefix = start;
            // The message must start the line, and the first line that matches wins.
            if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
        }
    }
    return "";
}

std::string PoolFillingLine(uint64_t i, uint64_t step) {
    // With i = 1 and step = 27, j is 27, the digits are "aaaaaabb" and the line is "aaa aa aa
    // bb.". The product must stay below 2^64, since it would wrap before the remainder is taken.
    uint64_t j = i * step % 208827064576u;  // 26^8
    char digits[8];
    for (int at = 7; at >= 0; --at, j /= 26) digits[at] = static_cast<char>('a' + j % 26);
    std::string line = "a";
    line.append(digits, 2);
    for (int word = 1; word < 4; ++word) {
        line += ' ';
        line.append(digits + 2 * word, 2);
    }
    return line + ".\n";
}

}  // namespace grav::testsupport
