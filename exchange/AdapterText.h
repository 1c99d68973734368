#pragma once
// Text between the window and the adapter. The window's text is UTF-16; the
// adapter's console lines, answers and firmware text are 8-bit text in the
// code page of the systems its texts come from: the ANSI code page on
// Windows, Windows-1251 elsewhere.

#include <string>
#include <string_view>

// Every byte becomes one character; a byte that the code page leaves
// undefined becomes U+FFFD.
std::u16string FromAdapterText(std::string_view bytes);

// One byte per character; a character that the code page cannot hold goes
// out as "?".
std::string ToAdapterText(std::u16string_view text);

// UTF-8 for messages built from window text (exception texts are UTF-8).
std::string Utf8(std::u16string_view text);
