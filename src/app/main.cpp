#include <cstdio>

int main() {
    std::puts("Kelvaret 0.4.0");
    return 0;
}
