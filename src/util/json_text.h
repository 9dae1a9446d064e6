// util/json_text.h: the JSON text of the run summary, written into a buffer the caller owns.
// A JsonText is built from calls in document order (beginObject, key, a value, ..., endObject);
// it puts the commas and colons in itself. It allocates nothing, keeps no globals and calls no
// library function that takes a lock or reads the locale, so a signal handler may build one.
// Output is compact: no space anywhere outside strings, and one '\n' after the closing bracket of
// the outermost object or array.
// Invariants:
//   * no byte is ever written at or past buffer + capacity;
//   * the text grows by whole pieces (a punctuation mark, a number, one character of a string or
//     its escape), so data()[0..size()) never ends inside an escape or a UTF-8 sequence;
//   * once a piece does not fit, or nesting goes past kMaxJsonDepth, overflowed() is true and
//     nothing more is written, even pieces that would still fit;
//   * strings come out as valid UTF-8 and valid JSON whatever their bytes: '"', '\\', the control
//     bytes and 0x7F are escaped, valid UTF-8 sequences (no overlongs, no surrogates, at most
//     U+10FFFF) are copied as they are, and every other byte becomes \u00xx of its value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grav {

// Objects and arrays open at once; one "first element" flag is kept for each.
inline constexpr int kMaxJsonDepth = 16;

class JsonText {
  public:
    // Writes into the `capacity` bytes at `buffer`, which stay the caller's and must outlive the
    // writer. No NUL is added: the text is data()[0..size()).
    JsonText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();

    // The name of the next member. REQUIRES: inside an object, and a value follows.
    void key(const char* name);

    void number(uint64_t value);
    void number(int64_t value);
    // `thousandths` / 1000 with exactly three decimals: 12345 -> 12.345, 7 -> 0.007.
    void fixed(uint64_t thousandths);
    // A NUL-ended string; a null pointer writes null.
    void string(const char* text);
    void string(const char* bytes, size_t length);
    void null();
    void boolean(bool value);

    const char* data() const { return buffer_; }
    size_t size() const { return size_; }
    bool overflowed() const { return overflowed_; }

  private:
    void beginValue();
    void open(char bracket);
    void close(char bracket);
    void appendEscaped(const char* bytes, size_t length);
    void append(const char* piece, size_t length);

    char* buffer_;
    size_t capacity_;
    size_t size_ = 0;
    bool overflowed_ = false;
    bool afterKey_ = false;  // a key was written and its value is next: no comma
    int depth_ = 0;          // containers open; hasElement_[0] is the top level
    bool hasElement_[kMaxJsonDepth + 1] = {};
};

}  // namespace grav
