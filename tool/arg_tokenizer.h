// Splits an option value at delimiter characters and reads its tokens as numbers or strings.
#pragma once

#include <cstddef>
#include <cstdint>

class ArgTokenizer {
public:
    static constexpr size_t kMaxText = 4096;

    ArgTokenizer(const char* text, const char* delimiters);
    ArgTokenizer(const ArgTokenizer&) = delete;
    ArgTokenizer& operator=(const ArgTokenizer&) = delete;
    ~ArgTokenizer();

    // Further forms of construction and reset.
    static void CopyConstruct(ArgTokenizer* target, const ArgTokenizer& source);
    void ZeroInit();
    void Assign(const ArgTokenizer& other);
    void Init(const char* text, const char* delimiters);
    void SetText(const char* text);
    void Reset(const char* text, const char* delimiters);

    char* NextToken();
    char* NextTokenAlt() { return NextToken(); }
    bool ReadInt(int32_t* out, bool allowEmpty);
    bool ReadFloat(float* out, bool allowEmpty);
    bool ReadDouble(double* out, bool allowEmpty);
    bool ReadString(const char** out, bool allowEmpty);
    bool SkipToken();

private:
    ArgTokenizer() = default;
    void Release();
    static char* CopyWithoutSpaces(const char* text);

    char* text_ = nullptr;
    char* delimiters_ = nullptr;
    char* cursor_ = nullptr;
    char* lastDelimiter_ = nullptr;
};

// A decimal number by the strtol rules, clamped to 32 bits; 0 when there are no digits.
int32_t ParseLong32(const char* text);
bool ParsePositiveInt(const char* text, int32_t* out);
bool ParseCoordinate(const char* text, double* out);
