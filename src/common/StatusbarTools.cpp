/*
 * Breaks status bar text into plain pieces and keyword images by repeatedly taking the earliest
 * braced keyword from Keywords, which every call reads afresh; ExtractText and TextWidth both work
 * on the parts Split returns.
 */
#include "common/StatusbarTools.h"

namespace kalvo {

bool TStatusbarKeyword::FindKeyword(std::string_view Text, std::size_t& Pos, std::size_t& Length,
                                    int& Index) const {
    // The keyword that comes first in the text; taking the first one in list
    // order instead would draw an earlier keyword of a later index as text.
    bool found = false;
    for (std::size_t i = 0; i < Keywords.size(); ++i) {
        const std::string braced = "{" + Keywords[i] + "}";
        std::size_t p = Text.find(braced);
        // The strict less-than keeps the lower index when two keywords match at the same position.
        if (p != std::string_view::npos && (!found || p < Pos)) {
            Pos = p;
            Length = braced.size();
            Index = int(i);
            found = true;
        }
    }
    return found;
}

std::vector<TStatusbarPart> TStatusbarKeyword::Split(std::string_view Text) const {
    std::vector<TStatusbarPart> parts;
    std::size_t pos, len;
    int index;
    while (FindKeyword(Text, pos, len, index)) {
        if (pos > 0) parts.push_back({false, std::string(Text.substr(0, pos)), -1});
        parts.push_back({true, {}, index});
        Text.remove_prefix(pos + len);
    }
    if (!Text.empty()) parts.push_back({false, std::string(Text), -1});
    return parts;
}

std::string TStatusbarKeyword::ExtractText(std::string_view Text) const {
    std::string out;
    for (const auto& p : Split(Text))
        if (!p.IsImage) out += p.Text;
    return out;
}

int TStatusbarKeyword::TextWidth(std::string_view Text,
                                 const std::function<int(std::string_view)>& Measure,
                                 int ImageWidth, int BorderWidth) const {
    // For BorderWidth 1, ImageWidth 16 and "{TICK} ok": 2 + 2 = 4, plus 17 for the image, plus
    // Measure(" ok"), with all text pieces measured in one call.
    int width = 2 * BorderWidth + 2;
    std::string plain;
    for (const auto& p : Split(Text)) {
        if (p.IsImage)
            width += ImageWidth + 1;
        else
            plain += p.Text;
    }
    return width + Measure(plain);
}

} // namespace kalvo
