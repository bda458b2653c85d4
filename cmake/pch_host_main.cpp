// The source of a precompiled-header host that is a program
// (cmake/nimbrel.cmake): compiled only so that its target makes the
// precompiled header others reuse.
int main() { return 0; }
