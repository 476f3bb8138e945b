#pragma once
// A device type of a description file as the simulator sees it: the type's
// section with its "import" sections resolved, including the simulator's own
// keys (those starting with '|', which the master never imports).
#include <map>
#include <string>
#include <vector>

namespace kalvo {
class TCustomIniFile;
}

namespace kalvo::sim {

struct SimTypeSection {
    std::string id; // the register table id, as the section is named
    // Keys in lower case; a key written later (the section's own after its
    // imports) has replaced the same key written earlier.
    std::map<std::string, std::string> keys;

    std::string value(const std::string& key, const std::string& def = "") const;
};

// Loads one type. Throws std::runtime_error with a message for a file that is
// not a description file, a missing section or a base section.
SimTypeSection LoadSimType(const TCustomIniFile& file, const std::string& type);

// The device types of the file (sections other than general and base sections).
std::vector<std::string> ListSimTypes(const TCustomIniFile& file);

} // namespace kalvo::sim
