// romwrite: programs and checks the firmware of devices whose bootloader is a HID device, one
// device after another. With an image file it programs each device; without, it reports status.
#include <string.h>

#include <hidapi.h>

#include "console.h"
#include "image.h"
#include "pass.h"
#include "romwrite_version.h"
#include "system.h"

static const char USAGE[] = "Usage: romwrite binary_fw            to program FLASH\n"
                            "  or\n"
                            "       romwrite                      to read FLASH status\n";

// Only these exact words ask for help or the version; any other argument names an image, and an
// image called "--help" is still reachable as "./--help".
static int is_help(const char *arg)
{
    return strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0 ||
           (SYSTEM_HELP_WORD != nullptr && strcmp(arg, SYSTEM_HELP_WORD) == 0);
}

int romwrite_main(int argc, char **argv)
{
    guard_standard_streams();
    if ((argc != 1 && argc != 2) || (argc == 2 && is_help(argv[1]))) {
        console_printf("%s", USAGE);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        console_printf("romwrite %s\nhidapi %s\n", ROMWRITE_VERSION, hid_version_str());
        return 0;
    }
    console_open();
    const char *image_path = argc == 2 ? argv[1] : nullptr;
    // The image as each pass reads it: static, as 4 MiB is too much for a stack and the program
    // asks for no memory as it runs; only the part an image fills is ever touched.
    static struct image_buffer image_buffer;
    while (run_pass(image_path, &image_buffer) == AFTER_PASS_WAIT_FOR_DEVICE) {
    }
    // Every way out after the first pass began comes here, so the library is shut down once,
    // with no device open.
    hid_exit();
    console_close();
    // Whatever happened to the device or the image has been reported on the console.
    return 0;
}
