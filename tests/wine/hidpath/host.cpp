// romwrite-hidhost: runs a program (the shipped romwrite.exe) against the virtual device's
// scenario, with the devices plugged into wine's HID class rather than faked behind hidapi.
//
// It reads the scenario, log and flash settings from the environment as romwrite-virtual does
// (and, for `open-denied` or ROMWRITE_HIDHOST_CLAIM, ROMWRITE_HIDHOST_RELEASE: a file whose
// appearance lets the device go),
// plugs each device in as a root-enumerated device driven by the test minidriver (SetupAPI, the
// way an installer would) and unplugs it again (DIF_REMOVE: surprise removal, then removal). The
// minidriver relays every output report here over a named pipe; the bootloader model answers it
// and its input reports go back. The program is started as a child on the same console, and
// the host ends when it ends.
#include <windows.h>

extern "C" {
#include <hidsdi.h>
}
#include <newdev.h>
#include <setupapi.h>
#include <shellapi.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../command_line.h"
#include "relay.h"
#include "relay_stamp.h"
#include "world.h"

namespace {

// The System device class, which the INF installs into.
const GUID kSystemClass = {
    0x4d36e97d, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

const wchar_t kPipePath[] = L"\\\\.\\pipe\\" HIDPATH_PIPE_NAME;

// The world is single-threaded code: the pipe thread and the main loop take turns.
CRITICAL_SECTION world_lock;
// Set when a write has made a device leave, so that the main loop unplugs it at once.
HANDLE wake;
volatile LONG stale_driver = 0;

struct Lock {
    Lock() { EnterCriticalSection(&world_lock); }
    ~Lock() { LeaveCriticalSection(&world_lock); }
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "romwrite-hidhost: %s\n", what.c_str());
    std::fflush(stderr);
    ExitProcess(2);
}

std::string narrow_path(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? (char)c : '?';
    return out;
}

std::wstring environment(const wchar_t *name)
{
    wchar_t value[32768];
    DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

std::wstring own_folder()
{
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring out(path, n);
    return out.substr(0, out.find_last_of(L"\\/"));
}

// ---- Open counts ----

// hid_open lists the HID interfaces once per call; the cfgmgr32 stand-in the program loads
// writes one line per list it hands out. Their number stands for the program's hid_open calls,
// which `arrive-opens` counts.
class ListCount {
public:
    explicit ListCount(std::wstring path) : path_(std::move(path)) {}
    ~ListCount()
    {
        if (file_ != INVALID_HANDLE_VALUE)
            CloseHandle(file_);
    }
    unsigned count()
    {
        if (file_ == INVALID_HANDLE_VALUE)
            file_ = CreateFileW(path_.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE)
            return lines_;
        char buffer[4096];
        DWORD n;
        while (ReadFile(file_, buffer, sizeof buffer, &n, nullptr) && n > 0)
            for (DWORD i = 0; i < n; i++)
                lines_ += buffer[i] == '\n';
        return lines_;
    }

private:
    std::wstring path_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    unsigned lines_ = 0;
};

// ---- The relay: the minidriver's writes played to the model ----

bool read_exact(HANDLE pipe, void *bytes, DWORD length)
{
    auto *at = static_cast<char *>(bytes);
    while (length > 0) {
        DWORD n = 0;
        if (!ReadFile(pipe, at, length, &n, nullptr) || n == 0)
            return false;
        at += n;
        length -= n;
    }
    return true;
}

bool write_all(HANDLE pipe, const void *bytes, DWORD length)
{
    DWORD n = 0;
    return WriteFile(pipe, bytes, length, &n, nullptr) && n == length;
}

const char *refusal_name(unsigned refusal)
{
    switch (refusal) {
    case HIDPATH_REFUSED_LENGTH: return "length";
    case HIDPATH_REFUSED_REPORT_ID: return "report-id";
    case HIDPATH_REFUSED_UNDECLARED: return "undeclared";
    default: return "unknown";
    }
}

// One output report: what the device does with it, and the input reports it produces.
bool play(const hidpath_request &request, const uint8_t *report, std::vector<vdev::Bytes> &inputs)
{
    using namespace vdev;
    Lock lock;
    int number = (int)request.number;
    if (request.stamp != HIDPATH_BUILD_STAMP) {
        InterlockedExchange(&stale_driver, 1);
        SetEvent(wake);
        return false;
    }
    std::string detail = " size=" + std::to_string(request.length) +
                         (request.length > 0 ? " report=" + std::to_string(report[0]) : "");
    if (request.refusal != HIDPATH_ACCEPTED) {
        log_event(number, std::string("refused reason=") + refusal_name(request.refusal) + detail);
        return false;
    }
    Device *d = device_of(number);
    if (!d || !d->attached || d->instance != request.plug) {
        log_event(number, "gone call=write" + detail);
        return false;
    }
    std::wstring error;
    if (device_write(*d, report, request.length, error) < 0)
        return false;
    // The HID class keeps its own queue of input reports: the device's go there at once.
    for (Pending &p : d->queue) {
        std::string reg = p.report.size() > 4 ? hex2(p.report[4]) : "-";
        log_event(number, "input size=" + std::to_string(p.report.size()) + " reg=" + reg);
        inputs.push_back(std::move(p.report));
    }
    d->queue.clear();
    if (!d->attached)
        SetEvent(wake);
    return true;
}

void serve(HANDLE pipe)
{
    static uint8_t report[HIDPATH_REPORT_SIZE];
    for (;;) {
        hidpath_request request;
        if (!read_exact(pipe, &request, sizeof request) || request.length > sizeof report ||
            !read_exact(pipe, report, request.length))
            return;
        std::vector<vdev::Bytes> inputs;
        hidpath_answer answer;
        answer.accepted = play(request, report, inputs) ? 1 : 0;
        answer.inputs = (unsigned)inputs.size();
        if (!write_all(pipe, &answer, sizeof answer))
            return;
        for (const vdev::Bytes &input : inputs) {
            unsigned size = (unsigned)input.size();
            if (!write_all(pipe, &size, sizeof size) || !write_all(pipe, input.data(), size))
                return;
        }
    }
}

DWORD WINAPI relay_thread(void *pipe)
{
    // One driver, one connection at a time; a driver still holding a broken connection from an
    // earlier host opens a new one on its next write.
    for (;;) {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
            serve(pipe);
        DisconnectNamedPipe(pipe);
    }
}

// ---- Plugging in and out ----

struct Plugged {
    unsigned instance = 0;
    HDEVINFO set = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA info{};
    bool hold = false;  // open-denied: held open without sharing once it appears
    HANDLE holder = INVALID_HANDLE_VALUE;
    HANDLE claim = nullptr;  // ROMWRITE_HIDHOST_CLAIM: the program's claim on it, taken here
    uint16_t vendor = 0;
    uint16_t product = 0;
    std::wstring serial;
};

// What the world has attached, as the main loop last saw it.
struct Wanted {
    int number;
    unsigned instance;
    uint16_t vendor;
    uint16_t product;
    std::wstring manufacturer;
    std::wstring product_string;
    std::wstring serial;
    bool open_denied;
};

bool has_hardware_id(HDEVINFO set, SP_DEVINFO_DATA &info, const wchar_t *id)
{
    wchar_t ids[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, nullptr, (BYTE *)ids,
                                           sizeof ids - 2 * sizeof(wchar_t), nullptr))
        return false;
    for (const wchar_t *at = ids; *at; at += wcslen(at) + 1)
        if (_wcsicmp(at, id) == 0)
            return true;
    return false;
}

// Devices of this driver left behind by a host that did not end cleanly would come back with
// the next wineserver: they go first.
void remove_leftovers()
{
    HDEVINFO set = SetupDiGetClassDevsW(&kSystemClass, nullptr, nullptr, 0);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); i++)
        if (has_hardware_id(set, info, HIDPATH_HARDWARE_ID))
            SetupDiCallClassInstaller(DIF_REMOVE, set, &info);
    SetupDiDestroyDeviceInfoList(set);
}

void set_dword(HKEY key, const wchar_t *name, DWORD value)
{
    RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE *)&value, sizeof value);
}

void set_string(HKEY key, const wchar_t *name, const std::wstring &value)
{
    RegSetValueExW(key, name, 0, REG_SZ, (const BYTE *)value.c_str(),
                   (DWORD)((value.size() + 1) * sizeof(wchar_t)));
}

// A new root-enumerated device with the driver installed on it. Each plug-in gets a hardware ID
// of its own beside the one the INF names, so that installing it leaves the others alone.
bool plug_in(const Wanted &w, const std::wstring &inf, Plugged &p)
{
    static unsigned plugs = 0;
    p.instance = w.instance;
    p.vendor = w.vendor;
    p.product = w.product;
    p.serial = w.serial;
    p.hold = w.open_denied;
    p.set = SetupDiCreateDeviceInfoList(&kSystemClass, nullptr);
    if (p.set == INVALID_HANDLE_VALUE)
        return false;
    p.info.cbSize = sizeof p.info;
    std::wstring own_id = std::wstring(HIDPATH_HARDWARE_ID) + L"&PLUG_" + std::to_wstring(++plugs);
    std::wstring ids = own_id + L'\0' + HIDPATH_HARDWARE_ID + L'\0' + L'\0';
    if (!SetupDiCreateDeviceInfoW(p.set, L"ROMWRITE_HIDPATH", &kSystemClass, nullptr, nullptr,
                                  DICD_GENERATE_ID, &p.info) ||
        !SetupDiSetDeviceRegistryPropertyW(p.set, &p.info, SPDRP_HARDWAREID,
                                           (const BYTE *)ids.data(),
                                           (DWORD)(ids.size() * sizeof(wchar_t))) ||
        !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, p.set, &p.info))
        return false;
    HKEY key =
        SetupDiCreateDevRegKeyW(p.set, &p.info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, nullptr, nullptr);
    if (key == INVALID_HANDLE_VALUE)
        return false;
    set_dword(key, HIDPATH_VALUE_NUMBER, (DWORD)w.number);
    set_dword(key, HIDPATH_VALUE_PLUG, w.instance);
    set_dword(key, HIDPATH_VALUE_VENDOR, w.vendor);
    set_dword(key, HIDPATH_VALUE_PRODUCT, w.product);
    set_string(key, HIDPATH_VALUE_MANUFACTURER, w.manufacturer);
    set_string(key, HIDPATH_VALUE_PRODUCT_STRING, w.product_string);
    set_string(key, HIDPATH_VALUE_SERIAL, w.serial);
    RegCloseKey(key);
    BOOL reboot = FALSE;
    return UpdateDriverForPlugAndPlayDevicesW(nullptr, own_id.c_str(), inf.c_str(),
                                              INSTALLFLAG_FORCE, &reboot);
}

void unplug(Plugged &p)
{
    if (p.holder != INVALID_HANDLE_VALUE)
        CloseHandle(p.holder);
    p.holder = INVALID_HANDLE_VALUE;
    if (p.set == INVALID_HANDLE_VALUE)
        return;
    SetupDiCallClassInstaller(DIF_REMOVE, p.set, &p.info);
    SetupDiDestroyDeviceInfoList(p.set);
    p.set = INVALID_HANDLE_VALUE;
}

// For `open-denied`: another process has the device open and shares it with nobody, as a
// vendor's tool or a second copy of the program might. Looks for its HID interface and opens it
// so; false while it has not appeared yet. It must come before the program's own open: the
// driver cannot tell an open for reading and writing from one for the device's information, and
// takes a later open that shares nothing for the latter.
// The interface path of the plugged device `p`, as hidapi's list gives it; empty while it has not
// appeared yet.
std::wstring interface_path(const Plugged &p)
{
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    std::wstring found;
    if (set == INVALID_HANDLE_VALUE)
        return found;
    SP_DEVICE_INTERFACE_DATA entry{};
    entry.cbSize = sizeof entry;
    for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &entry);
         i++) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
            BYTE bytes[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + MAX_PATH * 2 * sizeof(WCHAR)];
        } buffer;
        buffer.detail.cbSize = sizeof buffer.detail;
        if (!SetupDiGetDeviceInterfaceDetailW(set, &entry, &buffer.detail, sizeof buffer, nullptr,
                                              nullptr))
            continue;
        const wchar_t *path = buffer.detail.DevicePath;
        HANDLE look = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (look == INVALID_HANDLE_VALUE)
            continue;
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        wchar_t serial[128] = {};
        bool match = HidD_GetAttributes(look, &attributes) && attributes.VendorID == p.vendor &&
                     attributes.ProductID == p.product &&
                     HidD_GetSerialNumberString(look, serial, sizeof serial) && p.serial == serial;
        CloseHandle(look);
        if (match)
            found = path;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

bool hold_open(Plugged &p)
{
    std::wstring path = interface_path(p);
    if (!path.empty())
        p.holder = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    return p.holder != INVALID_HANDLE_VALUE;
}

// For ROMWRITE_HIDHOST_CLAIM: another process takes the program's claim on the device, a mutex
// named as the program names it (the interface path, its backslashes made slashes), with no
// access to the device at all. Returns the name once taken; empty while the device has not
// appeared yet.
std::wstring take_claim(Plugged &p)
{
    std::wstring name = L"Global\\romwrite-claim:" + interface_path(p);
    if (name.size() == wcslen(L"Global\\romwrite-claim:"))
        return L"";
    for (size_t i = wcslen(L"Global\\"); i < name.size(); i++)
        if (name[i] == L'\\')
            name[i] = L'/';
    p.claim = CreateMutexW(nullptr, FALSE, name.c_str());
    return p.claim ? name : L"";
}

// Settings the HID path cannot play: the program's hid_read calls and the opens of one device do
// not reach the driver, and wine's class driver reads the strings once, at plug-in, answering an
// empty string for one it could not read rather than failing the call.
void refuse_unplayable(const vdev::Scenario &scenario)
{
    for (size_t i = 0; i < scenario.devices.size(); i++) {
        const vdev::DevicePlan &plan = scenario.devices[i];
        const char *what = nullptr;
        if (plan.fail_manufacturer || plan.fail_product || plan.fail_serial)
            what = "fail=";
        else if (plan.deny_opens > 0)
            what = "deny-opens";
        else if (plan.config.empty_polls > 0)
            what = "empty-polls";
        for (const vdev::TransportFault &t : plan.transport_faults)
            if (t.kind == vdev::TransportKind::ReadFail)
                what = "fault read-fail";
        if (what)
            fail("scenario entry " + std::to_string(i + 1) + ": " + what +
                 " cannot be played through the HID path");
    }
}

}  // namespace

int main()
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: romwrite-hidhost PROGRAM [ARGUMENTS...]\n"
                     "  runs PROGRAM with the devices of ROMWRITE_VDEV_SCENARIO plugged into the "
                     "HID class\n");
        return 2;
    }
    InitializeCriticalSection(&world_lock);
    wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    // The pipe first: a second host on the same prefix would take the driver's writes.
    HANDLE pipe = CreateNamedPipeW(kPipePath, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536,
                                   0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        fail("another romwrite-hidhost is running in this wine prefix");

    const std::wstring folder = own_folder();
    const std::wstring inf = folder + L"\\romwrite_hidpath.inf";
    if (GetFileAttributesW(inf.c_str()) == INVALID_FILE_ATTRIBUTES)
        fail(narrow_path(inf) + " is missing");
    {
        Lock lock;
        vdev::enter();  // the scenario, the log and the flash folder, from the environment
        refuse_unplayable(vdev::world().scenario);
    }
    remove_leftovers();

    // The program must load the cfgmgr32 stand-in from the system folder, the only folder it
    // takes DLLs from (the stand-in also counts its lists). wine takes DLL overrides from the
    // environment it was started with, so this one cannot be added here for the child.
    if (environment(L"WINEDLLOVERRIDES").find(L"cfgmgr32=n") == std::wstring::npos)
        fail("start wine with WINEDLLOVERRIDES=cfgmgr32=n,b");
    std::wstring lists_path = environment(L"ROMWRITE_CFGMGR32_LOG");
    bool own_lists = lists_path.empty();
    if (own_lists) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        lists_path = std::wstring(temp) + L"romwrite-hidhost-" +
                     std::to_wstring(GetCurrentProcessId()) + L".lists";
        DeleteFileW(lists_path.c_str());
        SetEnvironmentVariableW(L"ROMWRITE_CFGMGR32_LOG", lists_path.c_str());
    }
    std::wstring program = argv[1];
    // wine's own cfgmgr32 lacks the interface property call that the stand-in answers.
    wchar_t system[MAX_PATH];
    UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring system_cfgmgr32 = std::wstring(system, system_length) + L"\\cfgmgr32.dll";
    HMODULE cfgmgr32 = LoadLibraryW(system_cfgmgr32.c_str());
    if (!cfgmgr32 || !GetProcAddress(cfgmgr32, "CM_Get_Device_Interface_PropertyW"))
        fail("the cfgmgr32.dll stand-in must be in the system folder: " +
             narrow_path(system_cfgmgr32));
    ListCount lists(lists_path);

    CreateThread(nullptr, 0, relay_thread, pipe, 0, nullptr);

    // With ROMWRITE_HIDHOST_RELEASE naming a file, every holder lets its device go once that
    // file exists, as the other program would when it is closed.
    const std::wstring release_path = environment(L"ROMWRITE_HIDHOST_RELEASE");
    bool released = false;
    const bool claim_all = !environment(L"ROMWRITE_HIDHOST_CLAIM").empty();

    std::map<int, Plugged> plugged;
    // Makes what is plugged in match what the world has attached, and holds what is to be held.
    auto follow_world = [&] {
        std::vector<Wanted> wanted;
        {
            Lock lock;
            vdev::World &w = vdev::world();
            w.open_calls = lists.count();
            vdev::tick();
            for (vdev::Device *d : w.attach_order)
                wanted.push_back(Wanted{d->number, d->instance, d->plan.vendor_id,
                                        d->plan.product_id, d->plan.manufacturer, d->plan.product,
                                        d->serial, d->plan.open_denied});
        }
        for (auto it = plugged.begin(); it != plugged.end();) {
            bool keep = false;
            for (const Wanted &w : wanted)
                keep |= w.number == it->first && w.instance == it->second.instance;
            if (keep) {
                ++it;
                continue;
            }
            unplug(it->second);
            it = plugged.erase(it);
        }
        for (const Wanted &w : wanted) {
            if (plugged.count(w.number))
                continue;
            Plugged &p = plugged[w.number];
            if (!plug_in(w, inf, p)) {
                Lock lock;
                vdev::log_event(w.number,
                                "install result=failed error=" + std::to_string(GetLastError()));
            }
        }
        if (!released && !release_path.empty() &&
            GetFileAttributesW(release_path.c_str()) != INVALID_FILE_ATTRIBUTES) {
            released = true;
            for (auto &entry : plugged) {
                Plugged &p = entry.second;
                p.hold = false;
                if (p.claim) {
                    CloseHandle(p.claim);
                    p.claim = nullptr;
                    Lock lock;
                    vdev::log_event(entry.first, "released");
                }
                if (p.holder == INVALID_HANDLE_VALUE)
                    continue;
                CloseHandle(p.holder);
                p.holder = INVALID_HANDLE_VALUE;
                Lock lock;
                vdev::log_event(entry.first, "released");
            }
        }
        for (auto &entry : plugged) {
            Plugged &p = entry.second;
            if (p.hold && !released && p.holder == INVALID_HANDLE_VALUE && hold_open(p)) {
                Lock lock;
                vdev::log_event(entry.first, "held share=none");
            }
            if (claim_all && !released && !p.claim) {
                std::wstring name = take_claim(p);
                if (!name.empty()) {
                    Lock lock;
                    vdev::log_event(entry.first, "claimed name=" + narrow_path(name));
                }
            }
        }
    };
    // The devices there from the start are plugged in and held, where the scenario says, before
    // the program starts: a program that opened one before its holder would have it for reading
    // and writing, and its holder would then be refused nothing.
    for (int tries = 0; tries < 1000; tries++) {
        follow_world();
        bool unheld = false;
        for (auto &entry : plugged)
            unheld |= (entry.second.hold && entry.second.holder == INVALID_HANDLE_VALUE) ||
                      (claim_all && !entry.second.claim);
        if (!unheld)
            break;
        Sleep(10);
    }

    std::wstring command;
    for (int i = 1; i < argc; i++)
        command += (i > 1 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child))
        fail("cannot start " + narrow_path(program));
    CloseHandle(child.hThread);

    HANDLE waits[2] = {child.hProcess, wake};
    for (;;) {
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, 10);
        if (woke == WAIT_OBJECT_0)
            break;
        if (stale_driver) {
            TerminateProcess(child.hProcess, 2);
            for (auto &entry : plugged)
                unplug(entry.second);
            fail("wine has another build of the test driver loaded: end this prefix's wineserver "
                 "(wineserver -k) and run again");
        }
        follow_world();
    }
    DWORD status = 0;
    GetExitCodeProcess(child.hProcess, &status);
    for (auto &entry : plugged)
        unplug(entry.second);
    if (own_lists)
        DeleteFileW(lists_path.c_str());
    // The relay thread is kept out of the world while it writes its last flash files.
    EnterCriticalSection(&world_lock);
    return (int)status;
}
