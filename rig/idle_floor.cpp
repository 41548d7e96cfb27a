// The floor of waiting for a bootloader: look for each of its two identities every 200 ms through
// hidapi and do nothing else. The rig runs this beside romwrite, linked against the same system
// hidapi, to hold romwrite's cost of waiting against the least that such discovery costs.
#include <cstdio>
#include <initializer_list>

#include <hidapi.h>

#include "device_ids.h"
#include "pass.h"
#include "system.h"

int main()
{
    std::printf("floor: waiting\n");
    std::fflush(stdout);
    for (;;) {
        for (device_id id : DEVICE_IDS) {
            if (hid_device *dev = hid_open(id.vendor, id.product, nullptr))
                hid_close(dev);
        }
        pause_ms(DISCOVERY_PAUSE_MS);
    }
}
