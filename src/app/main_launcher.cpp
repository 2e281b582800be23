#include <iostream>

int main() {
    std::cout << "LUMORA\n";
    return 0;
}
