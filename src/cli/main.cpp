// Entry point; the run sequence itself is being built.
int main() { return 14; }
