#pragma once
// Status bar texts may carry keywords between braces, such as "{TICK}", that
// are drawn as icons: a keyword's position in the list is its image index.
// This is the text side; the GUI draws the parts.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvo {

struct TStatusbarPart {
    bool IsImage = false;
    std::string Text;    // text to draw (empty for an image)
    int ImageIndex = -1; // keyword index for an image
    bool operator==(const TStatusbarPart&) const = default;
};

class TStatusbarKeyword {
public:
    // The keywords the main window registers, in image order.
    static std::vector<std::string> DefaultKeywords() {
        return {"EMPTY", "TICK", "WARNING", "NONE", "EXCLAMATION", "IMPORT"};
    }

    std::vector<std::string> Keywords;

    // The registered keyword whose braced form occurs first in the text (the
    // earlier in the list when two start at the same place).
    bool FindKeyword(std::string_view Text, std::size_t& Pos, std::size_t& Length,
                     int& Index) const;
    // Text pieces and images in drawing order (empty text pieces left out).
    std::vector<TStatusbarPart> Split(std::string_view Text) const;
    // The text with every keyword removed.
    std::string ExtractText(std::string_view Text) const;
    // Width of the text without keywords (as measured) + 2 * border + 2,
    // plus image width + 1 for every keyword.
    int TextWidth(std::string_view Text, const std::function<int(std::string_view)>& Measure,
                  int ImageWidth, int BorderWidth) const;
};

} // namespace kalvo
