/*
 * Splits an option's text into fields and converts them to numbers. A tokenizer owns a copy of the
 * text with the spaces removed and cuts it in place as NextToken moves a cursor forward; the Read
 * methods are layers over it, so each call uses up a field even when it reports failure. The free
 * functions parse a single value and keep no state.
 */
#include "arg_tokenizer.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Text beyond kMaxText is cut off without notice. Only the space character is dropped, so "10 :
// 20" becomes "10:20" while tabs stay. The caller frees the result.
char* ArgTokenizer::CopyWithoutSpaces(const char* text) {
    size_t length = strnlen(text, kMaxText);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    size_t out = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != ' ')
            copy[out++] = text[i];
    }
    copy[out] = '\0';
    return copy;
}

ArgTokenizer::ArgTokenizer(const char* text, const char* delimiters) {
    Init(text, delimiters);
}

ArgTokenizer::~ArgTokenizer() {
    Release();
}

void ArgTokenizer::Release() {
    free(text_);
    free(delimiters_);
    ZeroInit();
}

void ArgTokenizer::ZeroInit() {
    text_ = nullptr;
    delimiters_ = nullptr;
    cursor_ = nullptr;
    lastDelimiter_ = nullptr;
}

// Overwrites the pointers without freeing them, so it is only for an object that owns nothing yet.
void ArgTokenizer::Init(const char* text, const char* delimiters) {
    ZeroInit();
    if (text != nullptr) {
        text_ = CopyWithoutSpaces(text);
        cursor_ = text_;
    }
    if (delimiters != nullptr)
        delimiters_ = strdup(delimiters);
}

// The target is raw memory at first; Init gives it null pointers, which Assign can then release.
void ArgTokenizer::CopyConstruct(ArgTokenizer* target, const ArgTokenizer& source) {
    target->Init(nullptr, nullptr);
    target->Assign(source);
}

// Reading restarts at the beginning of the copied text, not at the other's cursor. Assigning to
// itself changes nothing, so the cursor keeps its place.
void ArgTokenizer::Assign(const ArgTokenizer& other) {
    if (&other == this)
        return;
    char* text = other.text_ != nullptr ? strdup(other.text_) : nullptr;
    char* delimiters = other.delimiters_ != nullptr ? strdup(other.delimiters_) : nullptr;
    Release();
    text_ = text;
    delimiters_ = delimiters;
    cursor_ = text_;
}

void ArgTokenizer::SetText(const char* text) {
    // The old text is freed before the new one is copied, so the argument must not be a token of
    // this same object.
    free(text_);
    text_ = text != nullptr ? CopyWithoutSpaces(text) : nullptr;
    cursor_ = text_;
    lastDelimiter_ = nullptr;
}

void ArgTokenizer::Reset(const char* text, const char* delimiters) {
    free(delimiters_);
    delimiters_ = delimiters != nullptr ? strdup(delimiters) : nullptr;
    SetText(text);
}

// Every delimiter ends a token, so neighbours are not merged: ":50::60" yields "", "50", "" and
// "60". A delimiter at the very end adds no empty token. Tokens point into text_ and die with it.
char* ArgTokenizer::NextToken() {
    if (text_ == nullptr || cursor_ == nullptr || *cursor_ == '\0')
        return nullptr;
    char* token = cursor_;
    char* end = delimiters_ != nullptr ? strpbrk(cursor_, delimiters_) : nullptr;
    if (end != nullptr) {
        *end = '\0';
        lastDelimiter_ = end;
        cursor_ = end + 1;
    } else {
        cursor_ = nullptr;
        lastDelimiter_ = nullptr;
    }
    return token;
}

// Clamps instead of wrapping: "3000000000" gives 2147483647. Text without leading digits gives 0,
// and "12abc" gives 12.
int32_t ParseLong32(const char* text) {
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// With allowEmpty, true together with a null result means the field was there but empty; false
// means it was missing.
bool ArgTokenizer::ReadString(const char** out, bool allowEmpty) {
    *out = nullptr;
    char* token = NextToken();
    if (token == nullptr)
        return false;
    if (*token == '\0')
        return allowEmpty;
    *out = token;
    return true;
}

// The result is written in every case, as 0 for a missing or empty field, so callers need the
// return value to tell that from a real 0.
bool ArgTokenizer::ReadInt(int32_t* out, bool allowEmpty) {
    const char* token = nullptr;
    bool ok = ReadString(&token, allowEmpty);
    *out = token != nullptr ? ParseLong32(token) : 0;
    return ok;
}

bool ArgTokenizer::ReadDouble(double* out, bool allowEmpty) {
    const char* token = nullptr;
    bool ok = ReadString(&token, allowEmpty);
    if (token != nullptr)
        *out = strtod(token, nullptr);
    else
        *out = ok ? std::nan("") : 0; // an empty token, when allowed, is "no value"
    return ok;
}

bool ArgTokenizer::ReadFloat(float* out, bool allowEmpty) {
    double value = 0;
    bool ok = ReadDouble(&value, allowEmpty);
    *out = static_cast<float>(value);
    return ok;
}

bool ArgTokenizer::SkipToken() {
    return NextToken() != nullptr;
}

// On failure the result is left untouched.
bool ParsePositiveInt(const char* text, int32_t* out) {
    int32_t value = ParseLong32(text);
    if (value <= 0)
        return false;
    *out = value;
    return true;
}

// The number needs an upper-case hemisphere letter: "77.5 W" gives -77.5, while "77.5" alone is
// refused and leaves the result unchanged.
bool ParseCoordinate(const char* text, double* out) {
    char* end = nullptr;
    double value = strtod(text, &end);
    if (end == text)
        return false;
    while (*end == ' ')
        end++;
    switch (*end) {
    case 'N':
    case 'E':
        *out = value;
        return true;
    case 'S':
    case 'W':
        *out = -value;
        return true;
    default:
        return false;
    }
}
