// Linux stand-in for the extended-attribute tool: there is no quarantine
// attribute to remove here, so every request succeeds.
int main() { return 0; }
