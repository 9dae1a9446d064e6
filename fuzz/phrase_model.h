// fuzz/phrase_model.h: a slow, plain model of how text becomes phrases, for checking the scanner
// (fuzz targets) and the whole binary (black-box tests) against it.
// The text of every file is first cut into a list of tokens (words, break characters); the
// tokens of all files, in order, then drive a window of at most four words:
//   * a word is a maximal run of ASCII letters inside one file, folded to lower case; a run that
//     reaches the end of its file is a word too (as if a space followed);
//   * a word of more than 31 letters is dropped and leaves the window as it was;
//   * . ! ? : ; , and TAB empty the window after the word they end has entered it;
//   * when the window holds four words, w1_w2_w3_w4 is a phrase if it is 12..31 bytes long.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace grav::model {

inline bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline bool IsBreak(unsigned char c) {
    return c == '.' || c == '!' || c == '?' || c == ':' || c == ';' || c == ',' || c == '\t';
}

// A token is a word (letters, lower case) or, when empty, a break character.
inline std::vector<std::string> Tokens(const std::string& file) {
    std::vector<std::string> tokens;
    std::string word;
    for (const char ch : file) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (IsLetter(c)) {
            word += static_cast<char>(c >= 'a' ? c : c + 32);
            continue;
        }
        if (!word.empty()) tokens.push_back(word);
        word.clear();
        if (IsBreak(c)) tokens.push_back(std::string());
    }
    if (!word.empty()) tokens.push_back(word);
    return tokens;
}

// The phrases of the files, in the order they are handed to the index (repeats included).
inline std::vector<std::string> Phrases(const std::vector<std::string>& files) {
    std::vector<std::string> phrases;
    std::deque<std::string> window;
    for (const std::string& file : files) {
        for (const std::string& token : Tokens(file)) {
            if (token.empty()) {
                window.clear();
                continue;
            }
            if (token.size() > 31) continue;
            window.push_back(token);
            if (window.size() > 4) window.pop_front();
            if (window.size() < 4) continue;
            const std::string phrase =
                window[0] + "_" + window[1] + "_" + window[2] + "_" + window[3];
            if (phrase.size() >= 12 && phrase.size() <= 31) phrases.push_back(phrase);
        }
    }
    return phrases;
}

// The sorted word list the binary leaves for methods X and Y: every distinct phrase once,
// ascending byte order, CR LF after each.
inline std::string SortedWordList(const std::vector<std::string>& phrases) {
    const std::set<std::string> distinct(phrases.begin(), phrases.end());
    std::string bytes;
    for (const std::string& phrase : distinct) bytes += phrase + "\r\n";
    return bytes;
}

}  // namespace grav::model
