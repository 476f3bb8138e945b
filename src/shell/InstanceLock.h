#pragma once
// Tells whether another copy of the program uses the same settings folder:
// each running window holds a lock on a file there for its whole run (an
// advisory lock, so it goes with the process however that ends).
#include <string>

namespace kalvo {

class TInstanceLock {
public:
    // Takes the lock of the folder (created when missing) if nobody holds it.
    explicit TInstanceLock(const std::string& directory);
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    // False: another instance holds the folder (or the lock file could not
    // be made, which is taken the same way: nobody's settings are at risk).
    bool Held() const { return FFd >= 0; }

private:
    int FFd = -1;
};

} // namespace kalvo
