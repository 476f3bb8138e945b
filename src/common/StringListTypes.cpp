/*
 * TDelimitedStringList keeps its items in FItems and converts them to and from one line through
 * SplitDelimited and JoinDelimited; its lookups compare with SameText, which folds each byte with
 * FoldChar.
 */
#include "common/StringListTypes.h"

#include "common/TextFormat.h"

namespace kalvo {

namespace {

bool IsBlank(char c) {
    auto u = static_cast<unsigned char>(c);
    // Byte 0 is not blank here, so a NUL stays part of an unquoted item and does not make
    // JoinDelimited quote it.
    return u >= 1 && u <= 32;
}

const std::string kEmpty;

} // namespace

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldChar(a[i]) != FoldChar(b[i])) return false;
    return true;
}

std::vector<std::string> SplitDelimited(std::string_view text, char delimiter) {
    std::vector<std::string> items;
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n && IsBlank(text[p])) ++p;
    while (p < n) {
        std::string item;
        // Text right after a closing quote starts a new item: with ',' the text "ab"cd gives "ab"
        // and "cd".
        if (text[p] == TDelimitedStringList::QuoteChar) {
            ++p;
            while (p < n) {
                if (text[p] == TDelimitedStringList::QuoteChar) {
                    if (p + 1 < n && text[p + 1] == TDelimitedStringList::QuoteChar) {
                        item += TDelimitedStringList::QuoteChar;
                        p += 2;
                        continue;
                    }
                    ++p; // closing quote
                    break;
                }
                item += text[p++];
            }
        } else {
            std::size_t start = p;
            while (p < n && !IsBlank(text[p]) && text[p] != delimiter) ++p;
            item.assign(text.substr(start, p - start));
        }
        items.push_back(std::move(item));
        while (p < n && IsBlank(text[p])) ++p;
        if (p < n && text[p] == delimiter) {
            // Only a delimiter that is the very last character adds the empty item; ",," gives
            // three empty items.
            if (p + 1 == n) items.emplace_back();
            ++p;
            while (p < n && IsBlank(text[p])) ++p;
        }
    }
    return items;
}

std::string JoinDelimited(const std::vector<std::string>& items, char delimiter) {
    const char quote = TDelimitedStringList::QuoteChar;
    // Written as plain text this list would be empty and read back as no items; two quotes read
    // back as one empty item, while an empty list writes empty text.
    if (items.size() == 1 && items[0].empty()) return std::string(2, quote);
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += delimiter;
        const std::string& s = items[i];
        bool needsQuotes = false;
        for (char c : s)
            if (c == quote || c == delimiter || IsBlank(c)) {
                needsQuotes = true;
                break;
            }
        if (!needsQuotes) {
            out += s;
            continue;
        }
        out += quote;
        for (char c : s) {
            if (c == quote) out += quote;
            out += c;
        }
        out += quote;
    }
    return out;
}

void TDelimitedStringList::SetDelimitedText(std::string_view text) {
    FItems = SplitDelimited(text, FDelimiter);
}

std::string TDelimitedStringList::DelimitedText() const {
    return JoinDelimited(FItems, FDelimiter);
}

const std::string& TDelimitedStringList::Get(std::size_t index) const {
    // kEmpty has static storage, so the reference returned for a missing index stays valid.
    return index < FItems.size() ? FItems[index] : kEmpty;
}

void TDelimitedStringList::Set(std::size_t index, std::string value) {
    // Writing past the end pads the list with empty items up to the index.
    if (index >= FItems.size()) FItems.resize(index + 1);
    FItems[index] = std::move(value);
}

int TDelimitedStringList::IndexOf(std::string_view text) const {
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (SameText(FItems[i], text)) return static_cast<int>(i);
    return -1;
}

std::string TDelimitedStringList::Values(std::string_view name) const {
    for (const std::string& item : FItems) {
        std::size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        // The name is the text before the first '=' compared as it stands, so "Key =1" does not
        // match "Key"; the value keeps any later '='.
        if (SameText(std::string_view(item).substr(0, eq), name)) return item.substr(eq + 1);
    }
    return {};
}

} // namespace kalvo
