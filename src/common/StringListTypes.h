#pragma once
// String lists that read and write one delimited line of text: register
// definition lines (';'), captions ('?'), query attributes ('&'), program
// name lists (',') and the like. All lists share one set of rules and differ
// only in the delimiter; the double quote is the quote character.
//
// Splitting: leading spaces and control characters (codes 1..32) are skipped;
// a quoted item runs to its closing quote (two quotes in a row stand for one,
// a missing closing quote takes the rest of the text); an unquoted item ends
// at the delimiter or at the first space or control character. After an item,
// spaces are skipped and one delimiter with the spaces after it. A delimiter
// that ends the text adds an empty item.
//
// Joining: items are joined with the delimiter; an item holding the quote,
// the delimiter or a character with code 1..32 is quoted with its quotes
// doubled; a list of one empty item is written as two quotes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

// ASCII-only, case-insensitive equality for 8-bit text; bytes above 0x7F
// compare exactly.
bool SameText(std::string_view a, std::string_view b);

class TDelimitedStringList {
public:
    explicit TDelimitedStringList(char delimiter) : FDelimiter(delimiter) {}
    TDelimitedStringList(char delimiter, std::string_view text) : FDelimiter(delimiter) {
        SetDelimitedText(text);
    }

    char Delimiter() const { return FDelimiter; }
    static constexpr char QuoteChar = '"';

    void SetDelimitedText(std::string_view text);
    std::string DelimitedText() const;

    std::size_t Count() const { return FItems.size(); }
    bool Empty() const { return FItems.empty(); }
    // Empty text for an index that does not exist: missing fields read as empty.
    const std::string& Get(std::size_t index) const;
    const std::string& operator[](std::size_t index) const { return Get(index); }
    void Set(std::size_t index, std::string value);
    void Add(std::string value) { FItems.push_back(std::move(value)); }
    void Clear() { FItems.clear(); }
    // First item equal to the text, without regard to case; -1 when absent.
    int IndexOf(std::string_view text) const;
    // Value of the first "name=value" item whose name equals the key without
    // regard to case; empty text when there is none.
    std::string Values(std::string_view name) const;

    const std::vector<std::string>& Items() const { return FItems; }
    std::vector<std::string>& Items() { return FItems; }

private:
    char FDelimiter;
    std::vector<std::string> FItems;
};

// Splits one delimited text into items with the rules above (no list object).
std::vector<std::string> SplitDelimited(std::string_view text, char delimiter);
std::string JoinDelimited(const std::vector<std::string>& items, char delimiter);

#define KALVO_DELIMITED_LIST(Name, Delim)                                                          \
    class Name : public TDelimitedStringList {                                                     \
    public:                                                                                        \
        Name() : TDelimitedStringList(Delim) {}                                                    \
        explicit Name(std::string_view text) : TDelimitedStringList(Delim, text) {}                \
    };

KALVO_DELIMITED_LIST(TCommaSeperatedList, ',')
KALVO_DELIMITED_LIST(TSpaceSeperatedList, ' ')
KALVO_DELIMITED_LIST(TDecimalPointSeperatedList, '.')
KALVO_DELIMITED_LIST(TSemicolonSeperatedList, ';')
KALVO_DELIMITED_LIST(TQuestionMarkSeperatedList, '?')
KALVO_DELIMITED_LIST(TAmpersantSeperatedList, '&')

#undef KALVO_DELIMITED_LIST

} // namespace kalvo
