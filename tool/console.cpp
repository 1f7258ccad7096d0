/*
 * Writes the coloured console lines of the tool and holds its small heap and text helpers.
 * FetchConsoleOutput has to run before the first SetColour, which uses the shared ConsoleOutput
 * handle. BoundedText builds text in a buffer its caller owns, and every append goes through
 * AppendFormat, which keeps the text terminated and records when it was cut.
 */
#include "quarngnss.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

HANDLE ConsoleOutput;

void FetchConsoleOutput() {
    ConsoleOutput = GetStdHandle(STD_OUTPUT_HANDLE);
}

void SetColour(WORD attribute) {
    // The attribute applies to what is written after it: flush the buffered text first.
    fflush(stdout);
    SetConsoleTextAttribute(ConsoleOutput, attribute);
}

void PrintResultLine(const char* text, bool success, bool withResult) {
    SetColour(success ? kColourGreen : kColourRed);
    if (!withResult)
        printf("%s\n", text);
    else if (success)
        printf("%s Success\n", text);
    else
        printf("%s Failed\n", text);
    SetColour(kColourWhite);
}

void PrintInternalError() {
    printf("QuarnGnssTool: Internal Error\n");
}

void* AllocZeroed(size_t bytes) {
    return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void FreeMemory(void* memory) {
    if (memory != nullptr)
        HeapFree(GetProcessHeap(), 0, memory);
}

static char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A text shorter than the prefix fails at its terminator, so nothing past it is read; an empty
// prefix matches.
bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; text++, prefix++) {
        if (LowerAscii(*text) != LowerAscii(*prefix))
            return false;
    }
    return true;
}

bool EqualsNoCase(const char* a, const char* b) {
    for (; *a != '\0' || *b != '\0'; a++, b++) {
        if (LowerAscii(*a) != LowerAscii(*b))
            return false;
    }
    return true;
}

BoundedText::BoundedText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
    memset(buffer_, 0, capacity_);
}

void BoundedText::Append(const char* text) {
    AppendFormat("%s", text);
}

void BoundedText::AppendFormat(const char* format, ...) {
    size_t room = capacity_ - length_;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer_ + length_, room, format, args);
    va_end(args);
    if (written < 0)
        return;
    // vsnprintf returns the full length wanted, not what it stored. With capacity 16 and length
    // 10, eight characters give 8 >= 6: five are kept plus the terminator, and length_ becomes 15.
    if (static_cast<size_t>(written) >= room) {
        length_ = capacity_ - 1;
        truncated_ = true;
    } else {
        length_ += static_cast<size_t>(written);
    }
}

// Stops on truncated_ too, since a full buffer would never reach the width.
void BoundedText::PadFrom(size_t mark, size_t width) {
    while (length_ - mark < width && !truncated_)
        Append(" ");
}
