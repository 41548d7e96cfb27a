/* A HID minidriver for tests under wine only: it presents the bootloader to Windows' HID class, so
 * that the shipped program reaches it through SetupAPI, CreateFile, the HidD string calls,
 * WriteFile and ReadFile exactly as it reaches a USB device on a bench. It holds no bootloader
 * of its own: each output report goes over a named pipe to the host program, which plays the
 * bootloader model and answers with the input reports; those wait here for the class driver's
 * reads.
 *
 * The pipe rather than a control device of this driver: the class driver waits for a write's
 * completion in the thread that dispatches every request to this driver, so an answer that had to
 * come back through this driver's own dispatch would wait behind the very write it answers. */
#include <ntddk.h>

#include <hidusage.h>

#include <hidclass.h>

#include "relay.h"
#include "relay_stamp.h"

/* The class driver's interface to a minidriver, as Microsoft documents it (MinGW has no
 * hidport.h, and its ddk/hidclass.h gives these codes wrongly). */
#undef IOCTL_HID_GET_DEVICE_DESCRIPTOR
#undef IOCTL_HID_GET_REPORT_DESCRIPTOR
#undef IOCTL_HID_READ_REPORT
#undef IOCTL_HID_WRITE_REPORT
#undef IOCTL_HID_GET_STRING
#undef IOCTL_HID_GET_DEVICE_ATTRIBUTES
#define IOCTL_HID_GET_DEVICE_DESCRIPTOR HID_CTL_CODE(0)
#define IOCTL_HID_GET_REPORT_DESCRIPTOR HID_CTL_CODE(1)
#define IOCTL_HID_READ_REPORT HID_CTL_CODE(2)
#define IOCTL_HID_WRITE_REPORT HID_CTL_CODE(3)
#define IOCTL_HID_GET_STRING HID_CTL_CODE(4)
#define IOCTL_HID_GET_DEVICE_ATTRIBUTES HID_CTL_CODE(9)

typedef struct {
    ULONG Revision;
    PDRIVER_OBJECT DriverObject;
    PUNICODE_STRING RegistryPath;
    ULONG DeviceExtensionSize;
    BOOLEAN DevicesArePolled;
    UCHAR Reserved[3];
} HID_MINIDRIVER_REGISTRATION;

typedef struct {
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceObject;
    PVOID MiniDeviceExtension;
} HID_DEVICE_EXTENSION;

#include <pshpack1.h>
typedef struct {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdHID;
    UCHAR bCountry;
    UCHAR bNumDescriptors;
    UCHAR bReportType;
    USHORT wReportLength;
} HID_DESCRIPTOR;
#include <poppack.h>

typedef struct {
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
    USHORT Reserved[11];
} HID_DEVICE_ATTRIBUTES;

NTSTATUS NTAPI HidRegisterMinidriver(HID_MINIDRIVER_REGISTRATION *registration);

/* The bootloader's interface: one input report (ID 1) and two output reports (IDs 1 for command
 * frames and 2 for block frames), each 4095 bytes after the report ID, vendor-defined. The rig's
 * descriptor (rig/transport_route.cpp) also declares input report 2, for a device that answers
 * under that ID, and a usage per report; the devices of these cases answer with report 1. */
static const UCHAR report_descriptor[] = {
    0x06, 0x00, 0xFF,       /* usage page (vendor 0xFF00) */
    0x09, 0x01,             /* usage 1 */
    0xA1, 0x01,             /* collection (application) */
    0x15, 0x00,             /*   logical minimum 0 */
    0x26, 0xFF, 0x00,       /*   logical maximum 255 */
    0x75, 0x08,             /*   report size 8 */
    0x96, 0xFF, 0x0F,       /*   report count 4095 */
    0x85, 0x01,             /*   report ID 1 */
    0x09, 0x01, 0x81, 0x02, /*   usage 1, input (data, variable, absolute) */
    0x85, 0x01,             /*   report ID 1 */
    0x09, 0x01, 0x91, 0x02, /*   usage 1, output (data, variable, absolute) */
    0x85, 0x02,             /*   report ID 2 */
    0x09, 0x01, 0x91, 0x02, /*   usage 1, output (data, variable, absolute) */
    0xC0,                   /* end collection */
};

#define STRING_CHARS 128
/* "Rwrp" in a pool dump. */
#define POOL_TAG 0x70727752u

struct input_report {
    LIST_ENTRY entry;
    ULONG length;
    UCHAR bytes[HIDPATH_REPORT_SIZE];
};

/* One device: what the host put in its registry key, and its reports. */
struct device {
    PDEVICE_OBJECT next;
    ULONG number;
    ULONG plug;
    ULONG vendor;
    ULONG product;
    WCHAR manufacturer[STRING_CHARS];
    WCHAR product_string[STRING_CHARS];
    WCHAR serial[STRING_CHARS];
    KSPIN_LOCK lock;   /* guards the three below */
    LIST_ENTRY reads;  /* READ_REPORT requests waiting for an input report */
    LIST_ENTRY inputs; /* input reports waiting for a READ_REPORT request */
    BOOLEAN removed;
};

/* The connection to the host, shared by every device and used by one write at a time. */
static KMUTEX relay_mutex;
static HANDLE relay_pipe;
static struct {
    struct hidpath_request request;
    UCHAR report[HIDPATH_REPORT_SIZE];
} relay_out;
static UCHAR relay_in[HIDPATH_REPORT_SIZE];

static struct device *device_of(PDEVICE_OBJECT fdo)
{
    return (struct device *)((HID_DEVICE_EXTENSION *)fdo->DeviceExtension)->MiniDeviceExtension;
}

static NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

/* ---- Registry: the host's description of the device ---- */

static ULONG read_value(HANDLE key, const WCHAR *name, void *out, ULONG size)
{
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + STRING_CHARS * sizeof(WCHAR)];
    } buffer;
    ULONG length = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &buffer,
                                    sizeof buffer, &length)))
        return 0;
    ULONG n = buffer.info.DataLength < size ? buffer.info.DataLength : size;
    RtlCopyMemory(out, buffer.info.Data, n);
    return n;
}

static void read_string(HANDLE key, const WCHAR *name, WCHAR *out)
{
    RtlZeroMemory(out, STRING_CHARS * sizeof(WCHAR));
    read_value(key, name, out, (STRING_CHARS - 1) * sizeof(WCHAR));
}

static void read_description(struct device *d, PDEVICE_OBJECT pdo)
{
    HANDLE key;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key)))
        return;
    read_value(key, HIDPATH_VALUE_NUMBER, &d->number, sizeof d->number);
    read_value(key, HIDPATH_VALUE_PLUG, &d->plug, sizeof d->plug);
    read_value(key, HIDPATH_VALUE_VENDOR, &d->vendor, sizeof d->vendor);
    read_value(key, HIDPATH_VALUE_PRODUCT, &d->product, sizeof d->product);
    read_string(key, HIDPATH_VALUE_MANUFACTURER, d->manufacturer);
    read_string(key, HIDPATH_VALUE_PRODUCT_STRING, d->product_string);
    read_string(key, HIDPATH_VALUE_SERIAL, d->serial);
    ZwClose(key);
}

/* ---- Reads: input reports meet the class driver's READ_REPORT requests ---- */

static void NTAPI cancel_read(PDEVICE_OBJECT fdo, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    struct device *d = device_of(fdo);
    KIRQL irql;
    KeAcquireSpinLock(&d->lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&d->lock, irql);
    complete(irp, STATUS_CANCELLED, 0);
}

/* Takes the first waiting read whose cancellation has not begun; call with the lock held. */
static PIRP take_read(struct device *d)
{
    while (!IsListEmpty(&d->reads)) {
        PLIST_ENTRY entry = RemoveHeadList(&d->reads);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL))
            return irp;
        /* Being cancelled: its cancel routine removes it again, harmlessly. */
        InitializeListHead(entry);
    }
    return NULL;
}

static ULONG copy_input(PIRP irp, const struct input_report *report)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    /* A report is as long as the descriptor says, whatever the device put in it. */
    ULONG length = room < HIDPATH_REPORT_SIZE ? room : HIDPATH_REPORT_SIZE;
    UCHAR *out = (UCHAR *)irp->UserBuffer;
    RtlZeroMemory(out, length);
    RtlCopyMemory(out, report->bytes, report->length < length ? report->length : length);
    return length;
}

static void queue_input(struct device *d, const UCHAR *bytes, ULONG length)
{
    struct input_report *report = ExAllocatePoolWithTag(NonPagedPool, sizeof *report, POOL_TAG);
    if (!report)
        return;
    report->length = length < HIDPATH_REPORT_SIZE ? length : HIDPATH_REPORT_SIZE;
    RtlCopyMemory(report->bytes, bytes, report->length);
    KIRQL irql;
    KeAcquireSpinLock(&d->lock, &irql);
    PIRP irp = d->removed ? NULL : take_read(d);
    if (!irp && !d->removed) {
        InsertTailList(&d->inputs, &report->entry);
        report = NULL;
    }
    KeReleaseSpinLock(&d->lock, irql);
    if (irp)
        complete(irp, STATUS_SUCCESS, copy_input(irp, report));
    if (report)
        ExFreePoolWithTag(report, POOL_TAG);
}

static NTSTATUS read_report(struct device *d, PIRP irp)
{
    struct input_report *report = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&d->lock, &irql);
    if (d->removed) {
        KeReleaseSpinLock(&d->lock, irql);
        return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
    if (!IsListEmpty(&d->inputs)) {
        report = CONTAINING_RECORD(RemoveHeadList(&d->inputs), struct input_report, entry);
    } else {
        IoMarkIrpPending(irp);
        InsertTailList(&d->reads, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, cancel_read);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            KeReleaseSpinLock(&d->lock, irql);
            complete(irp, STATUS_CANCELLED, 0);
            return STATUS_PENDING;
        }
        KeReleaseSpinLock(&d->lock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&d->lock, irql);
    NTSTATUS status = complete(irp, STATUS_SUCCESS, copy_input(irp, report));
    ExFreePoolWithTag(report, POOL_TAG);
    return status;
}

/* The device is gone: waiting reads end with an error (or the removal would wait for them for
 * ever) and reports nobody read are dropped. */
static void remove_device(struct device *d)
{
    LIST_ENTRY reads;
    InitializeListHead(&reads);
    KIRQL irql;
    KeAcquireSpinLock(&d->lock, &irql);
    d->removed = TRUE;
    PIRP irp;
    while ((irp = take_read(d)) != NULL)
        InsertTailList(&reads, &irp->Tail.Overlay.ListEntry);
    while (!IsListEmpty(&d->inputs)) {
        struct input_report *report =
            CONTAINING_RECORD(RemoveHeadList(&d->inputs), struct input_report, entry);
        ExFreePoolWithTag(report, POOL_TAG);
    }
    KeReleaseSpinLock(&d->lock, irql);
    while (!IsListEmpty(&reads)) {
        irp = CONTAINING_RECORD(RemoveHeadList(&reads), IRP, Tail.Overlay.ListEntry);
        complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    }
}

/* ---- Writes: relayed to the host ---- */

static void close_relay(void)
{
    if (relay_pipe) {
        ZwClose(relay_pipe);
        relay_pipe = NULL;
    }
}

static BOOLEAN open_relay(void)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\??\\pipe\\" HIDPATH_PIPE_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    IO_STATUS_BLOCK io;
    return NT_SUCCESS(ZwCreateFile(&relay_pipe, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                   &attributes, &io, NULL, FILE_ATTRIBUTE_NORMAL, 0, FILE_OPEN,
                                   FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, NULL,
                                   0));
}

static BOOLEAN pipe_write(const void *bytes, ULONG length)
{
    IO_STATUS_BLOCK io;
    return NT_SUCCESS(
               ZwWriteFile(relay_pipe, NULL, NULL, NULL, &io, (PVOID)bytes, length, NULL, NULL)) &&
           io.Information == length;
}

static BOOLEAN pipe_read(void *bytes, ULONG length)
{
    UCHAR *at = (UCHAR *)bytes;
    while (length > 0) {
        IO_STATUS_BLOCK io;
        if (!NT_SUCCESS(ZwReadFile(relay_pipe, NULL, NULL, NULL, &io, at, length, NULL, NULL)) ||
            io.Information == 0)
            return FALSE;
        at += io.Information;
        length -= (ULONG)io.Information;
    }
    return TRUE;
}

enum exchanged { EXCHANGED, NOT_SENT, BROKEN_OFF };

/* One exchange with the host, the connection opened first when there is none. NOT_SENT when the
 * host has not received the report (no host, or a connection to one that has ended), BROKEN_OFF
 * when it went away before it had answered. The relay mutex is held. */
static enum exchanged exchange(struct device *d, ULONG length, struct hidpath_answer *answer)
{
    if (!relay_pipe && !open_relay())
        return NOT_SENT;
    if (!pipe_write(&relay_out, sizeof relay_out.request + length))
        return NOT_SENT;
    if (!pipe_read(answer, sizeof *answer))
        return BROKEN_OFF;
    for (ULONG i = 0; i < answer->inputs; i++) {
        ULONG size;
        if (!pipe_read(&size, sizeof size) || size > sizeof relay_in || !pipe_read(relay_in, size))
            return BROKEN_OFF;
        queue_input(d, relay_in, size);
    }
    return EXCHANGED;
}

static ULONG check_write(const HID_XFER_PACKET *packet)
{
    if (packet->reportBufferLen != HIDPATH_REPORT_SIZE)
        return HIDPATH_REFUSED_LENGTH;
    if (packet->reportBuffer[0] != packet->reportId)
        return HIDPATH_REFUSED_REPORT_ID;
    if (packet->reportId != 1 && packet->reportId != 2)
        return HIDPATH_REFUSED_UNDECLARED;
    return HIDPATH_ACCEPTED;
}

static NTSTATUS write_report(struct device *d, PIRP irp)
{
    const HID_XFER_PACKET *packet = (const HID_XFER_PACKET *)irp->UserBuffer;
    if (!packet || !packet->reportBuffer)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (d->removed)
        return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);

    ULONG refusal = check_write(packet);
    ULONG length = packet->reportBufferLen < HIDPATH_REPORT_SIZE ? packet->reportBufferLen
                                                                 : HIDPATH_REPORT_SIZE;
    KeWaitForSingleObject(&relay_mutex, Executive, KernelMode, FALSE, NULL);
    relay_out.request.stamp = HIDPATH_BUILD_STAMP;
    relay_out.request.number = d->number;
    relay_out.request.plug = d->plug;
    relay_out.request.refusal = refusal;
    relay_out.request.length = length;
    RtlCopyMemory(relay_out.report, packet->reportBuffer, length);
    struct hidpath_answer answer = {0, 0};
    enum exchanged result = exchange(d, length, &answer);
    /* A host started since the last write has a new pipe: one more try on a fresh connection. */
    if (result == NOT_SENT) {
        close_relay();
        result = exchange(d, length, &answer);
    }
    if (result != EXCHANGED) {
        close_relay();
        answer.accepted = 0;
    }
    KeReleaseMutex(&relay_mutex, FALSE);

    if (refusal != HIDPATH_ACCEPTED)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (!answer.accepted)
        return complete(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    return complete(irp, STATUS_SUCCESS, packet->reportBufferLen);
}

/* ---- Opening: the share modes that Windows' HID class enforces and wine's does not ----
 *
 * Wine hands a driver the share mode of an open but not the access asked for. Every open is
 * taken to ask for reading and writing, as the program's does; one that could not have them
 * beside the handles already open (one of them, or this one, shares nothing) is what Windows
 * grants only to an open that asks for no data access: it is let through for the HID class's
 * information requests, and its reads and writes are refused. */

struct opened {
    PDEVICE_OBJECT device;
    PFILE_OBJECT file;
    BOOLEAN shares_all;  /* both reading and writing shared */
    BOOLEAN data_access; /* may read and write */
};

#define OPENED_MAX 64
static KSPIN_LOCK opened_lock;
static struct opened openeds[OPENED_MAX];
static PDRIVER_DISPATCH class_create;
static PDRIVER_DISPATCH class_close;
static PDRIVER_DISPATCH class_cleanup;
static PDRIVER_DISPATCH class_read;
static PDRIVER_DISPATCH class_write;

static void note_open(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG modes)
{
    BOOLEAN shares_all = (modes & FILE_SHARE_READ) && (modes & FILE_SHARE_WRITE);
    BOOLEAN clash = FALSE;
    struct opened *slot = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&opened_lock, &irql);
    for (int i = 0; i < OPENED_MAX; i++) {
        const struct opened *o = &openeds[i];
        if (!o->file) {
            if (!slot)
                slot = &openeds[i];
        } else if (o->device == device && o->data_access && (!o->shares_all || !shares_all)) {
            clash = TRUE;
        }
    }
    if (slot) {
        slot->device = device;
        slot->file = file;
        slot->shares_all = shares_all;
        slot->data_access = !clash;
    }
    KeReleaseSpinLock(&opened_lock, irql);
}

static BOOLEAN may_transfer(PFILE_OBJECT file)
{
    BOOLEAN allowed = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&opened_lock, &irql);
    for (int i = 0; i < OPENED_MAX; i++)
        if (openeds[i].file == file)
            allowed = openeds[i].data_access;
    KeReleaseSpinLock(&opened_lock, irql);
    return allowed;
}

static void note_close(PFILE_OBJECT file)
{
    KIRQL irql;
    KeAcquireSpinLock(&opened_lock, &irql);
    for (int i = 0; i < OPENED_MAX; i++)
        if (openeds[i].file == file)
            RtlZeroMemory(&openeds[i], sizeof openeds[i]);
    KeReleaseSpinLock(&opened_lock, irql);
}

static NTSTATUS NTAPI create(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    note_open(device, stack->FileObject, stack->Parameters.Create.ShareAccess);
    NTSTATUS status = class_create(device, irp);
    if (!NT_SUCCESS(status))
        note_close(stack->FileObject);
    return status;
}

static NTSTATUS NTAPI close_handle(PDEVICE_OBJECT device, PIRP irp)
{
    note_close(IoGetCurrentIrpStackLocation(irp)->FileObject);
    return class_close(device, irp);
}

static NTSTATUS NTAPI cleanup(PDEVICE_OBJECT device, PIRP irp)
{
    note_close(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (class_cleanup)
        return class_cleanup(device, irp);
    return complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI read(PDEVICE_OBJECT device, PIRP irp)
{
    if (!may_transfer(IoGetCurrentIrpStackLocation(irp)->FileObject))
        return complete(irp, STATUS_ACCESS_DENIED, 0);
    return class_read(device, irp);
}

static NTSTATUS NTAPI write(PDEVICE_OBJECT device, PIRP irp)
{
    if (!may_transfer(IoGetCurrentIrpStackLocation(irp)->FileObject))
        return complete(irp, STATUS_ACCESS_DENIED, 0);
    return class_write(device, irp);
}

/* ---- The class driver's requests ---- */

static NTSTATUS get_string(struct device *d, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG id = (ULONG)(ULONG_PTR)stack->Parameters.DeviceIoControl.Type3InputBuffer & 0xFFFF;
    const WCHAR *text;
    /* Wine's class driver asks for 1, 2 and 3; Windows' for 14, 15 and 16. */
    switch (id) {
    case 1:
    case 14: text = d->manufacturer; break;
    case 2:
    case 15: text = d->product_string; break;
    case 3:
    case 16: text = d->serial; break;
    default: return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    ULONG size = (ULONG)(wcslen(text) + 1) * sizeof(WCHAR);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < size)
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    RtlCopyMemory(irp->UserBuffer, text, size);
    return complete(irp, STATUS_SUCCESS, size);
}

static NTSTATUS NTAPI internal_control(PDEVICE_OBJECT fdo, PIRP irp)
{
    struct device *d = device_of(fdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
        HID_DESCRIPTOR descriptor = {sizeof descriptor,       0x21, 0x0111, 0, 1, 0x22,
                                     sizeof report_descriptor};
        if (room < sizeof descriptor)
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, &descriptor, sizeof descriptor);
        return complete(irp, STATUS_SUCCESS, sizeof descriptor);
    }
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
        if (room < sizeof report_descriptor)
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, report_descriptor, sizeof report_descriptor);
        return complete(irp, STATUS_SUCCESS, sizeof report_descriptor);
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
        HID_DEVICE_ATTRIBUTES attributes;
        RtlZeroMemory(&attributes, sizeof attributes);
        attributes.Size = sizeof attributes;
        attributes.VendorID = (USHORT)d->vendor;
        attributes.ProductID = (USHORT)d->product;
        attributes.VersionNumber = 0x0100;
        if (room < sizeof attributes)
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        RtlCopyMemory(irp->UserBuffer, &attributes, sizeof attributes);
        return complete(irp, STATUS_SUCCESS, sizeof attributes);
    }
    case IOCTL_HID_GET_STRING: return get_string(d, irp);
    case IOCTL_HID_READ_REPORT: return read_report(d, irp);
    case IOCTL_HID_WRITE_REPORT: return write_report(d, irp);
    default: return complete(irp, STATUS_NOT_SUPPORTED, 0);
    }
}

static NTSTATUS NTAPI pnp(PDEVICE_OBJECT fdo, PIRP irp)
{
    struct device *d = device_of(fdo);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: remove_device(d); break;
    default: break;
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(d->next, irp);
}

static NTSTATUS NTAPI power(PDEVICE_OBJECT fdo, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(device_of(fdo)->next, irp);
}

static NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT fdo)
{
    (void)driver;
    HID_DEVICE_EXTENSION *hid = (HID_DEVICE_EXTENSION *)fdo->DeviceExtension;
    struct device *d = (struct device *)hid->MiniDeviceExtension;
    RtlZeroMemory(d, sizeof *d);
    d->next = hid->NextDeviceObject;
    KeInitializeSpinLock(&d->lock);
    InitializeListHead(&d->reads);
    InitializeListHead(&d->inputs);
    read_description(d, hid->PhysicalDeviceObject);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

static void NTAPI unload(PDRIVER_OBJECT driver)
{
    (void)driver;
    close_relay();
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path)
{
    KeInitializeMutex(&relay_mutex, 0);
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = internal_control;
    driver->MajorFunction[IRP_MJ_PNP] = pnp;
    driver->MajorFunction[IRP_MJ_POWER] = power;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;

    HID_MINIDRIVER_REGISTRATION registration;
    RtlZeroMemory(&registration, sizeof registration);
    registration.Revision = HID_REVISION;
    registration.DriverObject = driver;
    registration.RegistryPath = registry_path;
    registration.DeviceExtensionSize = sizeof(struct device);
    registration.DevicesArePolled = FALSE;
    NTSTATUS status = HidRegisterMinidriver(&registration);
    if (!NT_SUCCESS(status))
        return status;
    /* The class driver's own handling of opens, closes and transfers, behind the share check. */
    KeInitializeSpinLock(&opened_lock);
    class_create = driver->MajorFunction[IRP_MJ_CREATE];
    class_close = driver->MajorFunction[IRP_MJ_CLOSE];
    class_cleanup = driver->MajorFunction[IRP_MJ_CLEANUP];
    class_read = driver->MajorFunction[IRP_MJ_READ];
    class_write = driver->MajorFunction[IRP_MJ_WRITE];
    driver->MajorFunction[IRP_MJ_CREATE] = create;
    driver->MajorFunction[IRP_MJ_CLOSE] = close_handle;
    driver->MajorFunction[IRP_MJ_CLEANUP] = cleanup;
    driver->MajorFunction[IRP_MJ_READ] = read;
    driver->MajorFunction[IRP_MJ_WRITE] = write;
    return status;
}
