// zmt-status.
#include "status_main.h"

int main(int argc, char** argv) { return zmt::status_main(argc, argv, zmt::library_entry_points()); }
