// Compiled as C++17 by a test: the header must stop it with its one line.
#include "kestrelmod/kestrelmod.hpp"

int main() { return 0; }
