#include <iostream>

int main() {
    std::cerr << "kalvo-sim: not built yet\n";
    return 2;
}
