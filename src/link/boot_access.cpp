// Whether an open handle reaches the device's data. Apart from the transactions, so that a program
// that plays hid_read and hid_write itself (the fuzz targets) needs nothing more.
#include "boot.h"

#include <hidapi.h>

int boot_check_data_access(hid_device *dev)
{
    uint8_t report[BOOT_REPORT_SIZE];
    return hid_read_timeout(dev, report, sizeof report, 0);
}
