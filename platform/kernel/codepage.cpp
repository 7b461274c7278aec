// The ANSI code pages are UTF-8 here, whatever the process locale, so every path
// and text survives the narrow conversion.
#include <string>

#include "platform/kernel.h"

namespace {

bool KnownCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_UTF8;
}

// Expects a value the caller has already checked: surrogates and values past U+10FFFF are not
// rejected here. The lead byte carries the top bits and each later byte six more, so U+20AC
// becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one UTF-8 sequence at text[i]; returns false for an invalid one (and
// advances past its first byte).
bool DecodeUtf8(const unsigned char* text, size_t length, size_t& i, char32_t& cp) {
    // i moves past the lead byte before any check, so a failed call still makes progress and the
    // caller's loop ends.
    unsigned char lead = text[i++];
    if (lead < 0x80) {
        cp = lead;
        return true;
    }
    int extra;
    // Smallest code point that needs this sequence length; a lower result is an overlong form. C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    char32_t min;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        return false;
    }
    // Reads ahead on a copy, so a bad or cut-off sequence leaves i just after the lead byte. E2 82
    // 41 thus gives two failures, for E2 and for 82, and then a plain "A".
    size_t j = i;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= length || (text[j] & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (text[j] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i = j;
    return true;
}

}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR narrow,
                        int narrowSize, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
    if (!KnownCodePage(codePage) || wide == nullptr || wideLength == 0 || wideLength < -1 ||
        narrowSize < 0 || (narrowSize > 0 && narrow == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is counted in, so it is converted like any other unit and included in
    // the returned length.
    size_t count = wideLength == -1 ? std::wcslen(wide) + 1 : static_cast<size_t>(wideLength);
    const char* substitute = defaultChar != nullptr ? defaultChar : "?";
    bool usedDefault = false;
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        auto c = static_cast<char32_t>(static_cast<std::make_unsigned_t<wchar_t>>(wide[i]));
        // Wide text may still hold UTF-16 pairs; they are joined into one code point rather than
        // encoded as two halves. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high
        // surrogate in the last position has no partner and falls to the branch below.
        if (IsHighSurrogate(c) && i + 1 < count &&
            IsLowSurrogate(static_cast<char32_t>(wide[i + 1]))) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(wide[i + 1]) - 0xDC00);
            ++i;
        } else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            if (flags & WC_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            usedDefault = true;
            // The whole substitute string is appended, so it may add more than one byte per bad
            // unit.
            out += substitute;
            continue;
        }
        AppendUtf8(out, c);
    }
    // Set before the size checks, so a size query or a too-small buffer reports it too; a strict
    // failure returns earlier and leaves it untouched.
    if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
    if (narrowSize == 0) return static_cast<int>(out.size());
    // All or nothing: the text is built in full first, so a buffer that is too small receives no
    // partial output.
    if (out.size() > static_cast<size_t>(narrowSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // copy adds no terminator; the output has one only if the converted input included it.
    out.copy(narrow, out.size());
    return static_cast<int>(out.size());
}

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR narrow, int narrowLength, LPWSTR wide,
                        int wideSize) {
    // Empty input is refused, and each decoding step below appends one unit, so a return of 0
    // means failure.
    if (!KnownCodePage(codePage) || narrow == nullptr || narrowLength == 0 || narrowLength < -1 ||
        wideSize < 0 || (wideSize > 0 && wide == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t count = narrowLength == -1 ? std::char_traits<char>::length(narrow) + 1
                                      : static_cast<size_t>(narrowLength);
    auto bytes = reinterpret_cast<const unsigned char*>(narrow);
    std::wstring out;
    out.reserve(count);
    // No increment here: DecodeUtf8 advances i by at least one byte, whether it succeeds or not.
    for (size_t i = 0; i < count;) {
        char32_t cp;
        if (!DecodeUtf8(bytes, count, i, cp)) {
            if (flags & MB_ERR_INVALID_CHARS) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFD;
        }
        // One unit per code point, with no surrogate pairs made, which relies on wchar_t being
        // wide enough for values above 0xFFFF.
        out += static_cast<wchar_t>(cp);
    }
    if (wideSize == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(wideSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(wide, out.size());
    return static_cast<int>(out.size());
}
