// TStringList: the list of lines scripts use for reports and simple files.
// Its files go through the engine's file policy.
#include "script/Engine.h"

#include <algorithm>
#include <cctype>

namespace kalvo::script {

namespace {

using C = CallContext;

// A list's lines together stay within the longest string a script may
// build, so a runaway loop of Add cannot take the machine's memory.
struct StringListObject final : HostObject {
    using HostObject::HostObject;
    // Lines are stored without their line ends.
    std::vector<std::string> lines;
    // Example: lines "ab" and "c" give 5, the length of text().
    size_t bytes = 0; // of all lines, one more for each line's end

    void checkRoom(size_t more) const {
        // This is called before any change, so a failure leaves the list as it was. It checks both
        // the line count and the total bytes with the new line and its end included.
        if (lines.size() >= kMaxArrayLength || bytes + more + 1 > kMaxStringLength)
            C::fail("List too large", "EOutOfMemory");
    }
    void recount() {
        bytes = 0;
        for (const auto& l : lines) bytes += l.size() + 1;
    }

    size_t index(const C& c, size_t arg, bool end = false) const {
        const int64_t i = c.arg(arg).toInt();
        // With end set, the index may equal the count. For example, with 3 lines, Insert at 3
        // appends, while Delete at 3 fails.
        const auto limit = static_cast<int64_t>(lines.size()) + (end ? 1 : 0);
        if (i < 0 || i >= limit)
            C::fail("List index out of bounds (" + std::to_string(i) + ")", "EStringListError");
        return static_cast<size_t>(i);
    }
    std::string text() const {
        std::string out;
        for (const auto& l : lines) {
            out += l;
            out += '\n';
        }
        return out;
    }
    // Lines end with CR LF, LF or CR; a last line without an end counts.
    void setText(const std::string& t) {
        // The old lines are dropped first, so they are lost even when the new text fails.
        lines.clear();
        size_t start = 0;
        while (start < t.size()) {
            if (lines.size() >= kMaxArrayLength) {
                // The list is emptied before failing so that bytes still matches lines.
                lines.clear();
                bytes = 0;
                C::fail("List too large", "EOutOfMemory");
            }
            size_t end = t.find_first_of("\r\n", start);
            if (end == std::string::npos) {
                lines.push_back(t.substr(start));
                break;
            }
            lines.push_back(t.substr(start, end - start));
            // Example: "a\r\nb\n\nc" gives "a", "b", "" and "c". A final end adds no empty line,
            // so "a\n" gives just "a".
            start = end + (t.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        recount();
    }
};

std::string folded(const std::string& s) {
    std::string out = s;
    // Folds each byte on its own, so only single-byte case pairs compare equal.
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

StringListObject& self(C& c) {
    return c.selfAs<StringListObject>();
}

} // namespace

void Engine::installStringList() {
    HostClass& cls = defineClass("TStringList");
    cls.constructor(0, 0,
                    [&cls](C&) { return Value::object(std::make_shared<StringListObject>(&cls)); });
    cls.method("Add", 1, 1, [](C& c) {
        auto& l = self(c);
        std::string line = c.arg(0).toString();
        l.checkRoom(line.size());
        // bytes changes only after checkRoom has passed, so a rejected line leaves the count
        // exact.
        l.bytes += line.size() + 1;
        l.lines.push_back(std::move(line));
        // Returns the new line's 0-based index.
        return Value::integer(static_cast<int64_t>(l.lines.size()) - 1);
    });
    cls.method("Insert", 2, 2, [](C& c) {
        auto& l = self(c);
        size_t i = l.index(c, 0, true);
        std::string line = c.arg(1).toString();
        l.checkRoom(line.size());
        l.bytes += line.size() + 1;
        l.lines.insert(l.lines.begin() + static_cast<std::ptrdiff_t>(i), std::move(line));
        return Value();
    });
    cls.method("Delete", 1, 1, [](C& c) {
        auto& l = self(c);
        const size_t i = l.index(c, 0);
        // The size is taken before erase, while the line still exists.
        l.bytes -= l.lines[i].size() + 1;
        l.lines.erase(l.lines.begin() + static_cast<std::ptrdiff_t>(i));
        return Value();
    });
    cls.method("Clear", 0, 0, [](C& c) {
        self(c).lines.clear();
        self(c).bytes = 0;
        return Value();
    });
    cls.property("Count",
                 [](C& c) { return Value::integer(static_cast<int64_t>(self(c).lines.size())); });
    cls.indexedProperty(
        "Strings", [](C& c) { return Value::string(self(c).lines[self(c).index(c, 0)]); },
        [](C& c) {
            auto& l = self(c);
            const size_t i = l.index(c, 0);
            std::string line = c.arg(1).toString();
            // The check counts the new line on top of the total, which still includes the old
            // line.
            l.checkRoom(line.size());
            l.bytes = l.bytes - l.lines[i].size() + line.size();
            l.lines[i] = std::move(line);
            return Value();
        });
    cls.defaultProperty("Strings");
    cls.property(
        "Text", [](C& c) { return Value::string(self(c).text()); },
        [](C& c) {
            self(c).setText(c.arg(0).toString());
            return Value();
        });
    // Compares as people read text: without regard to case.
    cls.method("IndexOf", 1, 1, [](C& c) {
        const auto& lines = self(c).lines;
        const std::string want = folded(c.arg(0).toString());
        for (size_t i = 0; i < lines.size(); ++i)
            if (folded(lines[i]) == want) return Value::integer(static_cast<int64_t>(i));
        return Value::integer(-1);
    });
    cls.method("Sort", 0, 0, [](C& c) {
        auto& lines = self(c).lines;
        // A stable sort keeps lines that differ only in case in their original order. Both strings
        // are folded anew on every comparison.
        std::stable_sort(
            lines.begin(), lines.end(),
            [](const std::string& a, const std::string& b) { return folded(a) < folded(b); });
        return Value();
    });
    cls.method("SaveToFile", 1, 1, [](C& c) {
        // The saved text ends every line, including the last, with a single LF.
        c.engine().filePolicy()->save(c.arg(0).toString(), self(c).text());
        return Value();
    });
    cls.method("LoadFromFile", 1, 1, [](C& c) {
        // Loading replaces every line, and splits on CR LF, LF or CR.
        self(c).setText(c.engine().filePolicy()->load(c.arg(0).toString()));
        return Value();
    });
}

} // namespace kalvo::script
