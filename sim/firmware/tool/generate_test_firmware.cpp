// Writes the test images of the simulated mouse into a folder, under the
// names the application looks for (docs/test-firmware.md).
#include <cstdio>
#include <string>

#include "sim/firmware/TestFirmware.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argc > 0 ? argv[0] : "q620-test-firmware");
        return 2;
    }
    std::string error;
    if (!sim::firmware::writeDemoImages(argv[1], &error)) {
        std::fprintf(stderr, "q620-test-firmware: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
