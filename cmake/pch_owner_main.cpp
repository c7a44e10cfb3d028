// The test programs' precompiled-header owner (RavoPch.cmake).
int main() { return 0; }
