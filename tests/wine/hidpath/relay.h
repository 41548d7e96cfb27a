/* What the test minidriver and the host program say to each other over the host's named pipe.
 *
 * The driver sends every output report that the HID class hands it, with the verdict of its own
 * checks; the host plays it to the bootloader model and answers with the write's result and the
 * input reports the device produced. One exchange per report, in this order, on one connection
 * that the driver opens when it first needs it. Shared by C (the driver) and C++ (the host). */
#ifndef ROMWRITE_HIDPATH_RELAY_H
#define ROMWRITE_HIDPATH_RELAY_H

#define HIDPATH_PIPE_NAME L"romwrite-hidpath"
#define HIDPATH_HARDWARE_ID L"ROOT\\ROMWRITE_HIDPATH"

/* The device's report length as its descriptor declares it: report ID and 4095 bytes. */
#define HIDPATH_REPORT_SIZE 4096

/* Values the host puts in the device's hardware registry key before it installs the driver. */
#define HIDPATH_VALUE_NUMBER L"Number"             /* DWORD: the device's number in the host */
#define HIDPATH_VALUE_PLUG L"Plug"                 /* DWORD: which plug-in of that device */
#define HIDPATH_VALUE_VENDOR L"VendorID"           /* DWORD */
#define HIDPATH_VALUE_PRODUCT L"ProductID"         /* DWORD */
#define HIDPATH_VALUE_MANUFACTURER L"Manufacturer" /* REG_SZ */
#define HIDPATH_VALUE_PRODUCT_STRING L"Product"    /* REG_SZ */
#define HIDPATH_VALUE_SERIAL L"Serial"             /* REG_SZ */

/* Why the driver refused a write, as the HID class on Windows would have. */
enum hidpath_refusal {
    HIDPATH_ACCEPTED = 0,
    HIDPATH_REFUSED_LENGTH = 1,    /* not the declared output report length */
    HIDPATH_REFUSED_REPORT_ID = 2, /* byte 0 is not the packet's report ID */
    HIDPATH_REFUSED_UNDECLARED = 3 /* no output report with that ID is declared */
};

/* Driver to host: this header, then `length` bytes of the report (at most the report size). */
struct hidpath_request {
    unsigned int stamp; /* the driver's build stamp; the host refuses another build's */
    unsigned int number;
    unsigned int plug;
    unsigned int refusal;
    unsigned int length;
};

/* Host to driver: this header, then `inputs` times a 4-byte length and that many bytes. */
struct hidpath_answer {
    unsigned int accepted; /* 0: the write fails */
    unsigned int inputs;
};

#endif
