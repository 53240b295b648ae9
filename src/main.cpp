#include "shell/run.hpp"

int main() { return qvx::shell::run(); }
