#pragma once
// Single-character helpers for protocol and file text, which is ASCII
// whatever the locale: a blank, a letter's case and a hex digit's value.

namespace kv {

// A blank within a line: space or tab.
constexpr bool isBlank(int c)
{
    return c == ' ' || c == '\t';
}

// The lower-case form of an ASCII letter; any other code comes back as it is.
constexpr int asciiLower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// The value of a hex digit of either case, -1 for any other character.
constexpr int hexDigitValue(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kv
