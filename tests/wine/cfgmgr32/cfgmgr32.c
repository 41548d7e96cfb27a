/* A stand-in for cfgmgr32.dll, for running the shipped romwrite.exe under wine only; it is never
 * shipped. wine's own cfgmgr32 lacks the device interface property call that hidapi's Windows
 * backend resolves when it starts, and its two device interface list calls are stubs, so hidapi
 * could neither start nor list a device. These three are answered from SetupAPI, which wine does
 * implement; everything else hidapi takes from cfgmgr32 is passed to SetupAPI as wine's own
 * cfgmgr32 does (see cfgmgr32.def). It is loaded in place of wine's when it lies beside the
 * program and WINEDLLOVERRIDES=cfgmgr32=n,b is set. */
#include <windows.h>

#include <setupapi.h>
#include <string.h>

typedef DWORD CONFIGRET;
#define CR_SUCCESS 0x00
#define CR_FAILURE 0x13
#define CR_NO_SUCH_VALUE 0x25
#define CR_BUFFER_SMALL 0x1A
#define CR_INVALID_POINTER 0x03
#define DEVICE_ID_MAX 200

/* DEVPKEY_Device_InstanceId: the only interface property hidapi asks for. */
static const DEVPROPKEY instance_id_key = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

/* With ROMWRITE_CFGMGR32_LOG naming a file, each list handed to hidapi appends a line there, so
 * that a test can tell hidapi started and looked for devices. */
static void log_list(ULONG interfaces)
{
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("ROMWRITE_CFGMGR32_LOG", path, sizeof path);
    if (length == 0 || length >= sizeof path)
        return;
    HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return;
    char line[64];
    int size = wsprintfA(line, "list interfaces=%lu\n", interfaces);
    DWORD written;
    WriteFile(file, line, (DWORD)size, &written, NULL);
    CloseHandle(file);
}

/* Calls `visit` with the path of every present interface of `guid`; stops when it returns 0. */
static void each_interface(const GUID *guid, int (*visit)(const WCHAR *path, void *context),
                           void *context)
{
    HDEVINFO set = SetupDiGetClassDevsW(guid, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVICE_INTERFACE_DATA entry;
    entry.cbSize = sizeof entry;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, guid, i, &entry); i++) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * 2 * sizeof(WCHAR)];
        } buffer;
        buffer.detail.cbSize = sizeof buffer.detail;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &entry, &buffer.detail, sizeof buffer, NULL,
                                              NULL))
            continue;
        if (!visit(buffer.detail.DevicePath, context))
            break;
    }
    SetupDiDestroyDeviceInfoList(set);
}

static int count_length(const WCHAR *path, void *context)
{
    *(ULONG *)context += (ULONG)wcslen(path) + 1;
    return 1;
}

struct list_fill {
    WCHAR *next;
    ULONG room;
    ULONG interfaces;
    int too_small;
};

static int append_path(const WCHAR *path, void *context)
{
    struct list_fill *fill = context;
    ULONG length = (ULONG)wcslen(path) + 1;
    if (length + 1 > fill->room) {
        fill->too_small = 1;
        return 0;
    }
    memcpy(fill->next, path, length * sizeof(WCHAR));
    fill->next += length;
    fill->room -= length;
    fill->interfaces++;
    return 1;
}

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_List_SizeW(ULONG *length, GUID *guid, WCHAR *device, ULONG flags)
{
    (void)device;
    (void)flags;
    if (!length || !guid)
        return CR_INVALID_POINTER;
    *length = 1; /* the list's closing empty string */
    each_interface(guid, count_length, length);
    return CR_SUCCESS;
}

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_ListW(GUID *guid, WCHAR *device, WCHAR *list, ULONG length, ULONG flags)
{
    (void)device;
    (void)flags;
    if (!guid || !list || length == 0)
        return CR_INVALID_POINTER;
    struct list_fill fill = {list, length, 0, 0};
    each_interface(guid, append_path, &fill);
    *fill.next = 0;
    if (!fill.too_small)
        log_list(fill.interfaces);
    return fill.too_small ? CR_BUFFER_SMALL : CR_SUCCESS;
}

__declspec(dllexport) CONFIGRET WINAPI
    CM_Get_Device_Interface_PropertyW(const WCHAR *path, const DEVPROPKEY *key, DEVPROPTYPE *type,
                                      BYTE *value, ULONG *size, ULONG flags)
{
    (void)flags;
    if (!path || !key || !type || !size)
        return CR_INVALID_POINTER;
    if (memcmp(key, &instance_id_key, sizeof *key) != 0)
        return CR_NO_SUCH_VALUE;

    HDEVINFO set = SetupDiCreateDeviceInfoList(NULL, NULL);
    if (set == INVALID_HANDLE_VALUE)
        return CR_FAILURE;
    SP_DEVICE_INTERFACE_DATA entry;
    entry.cbSize = sizeof entry;
    SP_DEVINFO_DATA device;
    device.cbSize = sizeof device;
    WCHAR id[DEVICE_ID_MAX];
    CONFIGRET result = CR_NO_SUCH_VALUE;
    /* Asked for no detail, the call fails for want of room but still names the device. */
    if (SetupDiOpenDeviceInterfaceW(set, path, 0, &entry) &&
        (SetupDiGetDeviceInterfaceDetailW(set, &entry, NULL, 0, NULL, &device) ||
         GetLastError() == ERROR_INSUFFICIENT_BUFFER) &&
        SetupDiGetDeviceInstanceIdW(set, &device, id, DEVICE_ID_MAX, NULL)) {
        ULONG needed = (ULONG)(wcslen(id) + 1) * sizeof(WCHAR);
        *type = DEVPROP_TYPE_STRING;
        if (!value || *size < needed) {
            result = CR_BUFFER_SMALL;
        } else {
            memcpy(value, id, needed);
            result = CR_SUCCESS;
        }
        *size = needed;
    }
    SetupDiDestroyDeviceInfoList(set);
    return result;
}
