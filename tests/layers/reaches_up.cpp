// Compiled as part of a lower layer with QX_REACHES_UP naming a header of a
// layer above it; the build must fail to find that header.
#include QX_REACHES_UP

int main() { return 0; }
