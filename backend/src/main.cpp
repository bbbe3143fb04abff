// The process entry: everything happens in run_app.
#include "shell/run_app.h"

int main() { return hv::run_app(); }
