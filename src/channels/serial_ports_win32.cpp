// The serial ports in the registry's serial map, HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM:
// each port's driver adds a value there while the port is present, its data the port's name
// (COM3). The map says nothing more of a port: what is known of its device comes from SetupAPI,
// which lists the present devices of the Ports class and those that offer the COM port
// interface (a modem-class CDC ACM device does), each with its PortName in its device key, its
// device instance id (USB\VID_0403&PID_6001\A10KXYZ: the ids and, where the device has one, its
// serial number), its friendly name ("USB Serial Port (COM7)"), its driver's maker and service,
// and where it is plugged in (Port_#0002.Hub_#0001). No port is opened: whether another program
// holds one cannot be told without opening it, which may change its modem lines.

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstring>

#include "channels/serial_ports.h"
#include "channels/unicode_text.h"

namespace {

// The Ports (COM & LPT) device class, and the COM port device interface.
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID COMPORT_INTERFACE = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

// The devices one look hands over at most, as many as the port names Windows hands out.
constexpr std::size_t LISTED_MAX_DEVICES = 256;

// A device's texts, as SetupAPI hands them, in UTF-16 units: an instance id is at most 200
// (MAX_DEVICE_ID_LEN), the other properties are names a few dozen long; longer is cut.
constexpr DWORD PROPERTY_UNITS = 512;

void to_utf8(const wchar_t* wide, char* out, std::size_t size)
{
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr) <= 0) {
        out[0] = '\0';
    }
}

// The device's registry property `property` (a text), into `out` as UTF-8; "" if it has none.
void device_text(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, char* out, std::size_t size)
{
    wchar_t wide[PROPERTY_UNITS + 1] = {};
    DWORD type = 0;
    out[0] = '\0';
    if (SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, reinterpret_cast<BYTE*>(wide),
                                          PROPERTY_UNITS * sizeof(wchar_t), nullptr) &&
        (type == REG_SZ || type == REG_MULTI_SZ)) {
        // The first text of a list.
        to_utf8(wide, out, size);
    }
}

// The port name the device's driver gave it (its device key's PortName), into `out`; false if
// it has none (a parallel port of the same class, a device not started).
bool device_port_name(HDEVINFO set, SP_DEVINFO_DATA& device, char* out, std::size_t size)
{
    const HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) {
        return false;
    }
    wchar_t wide[PROPERTY_UNITS + 1] = {};
    DWORD bytes = PROPERTY_UNITS * sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(wide), &bytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ || wide[0] == L'\0') {
        return false;
    }
    to_utf8(wide, out, size);
    return out[0] != '\0';
}

// The USB ids and serial number of the device, from its instance id. A port of a USB adapter is
// often a device of its own under the USB device (FTDI's bus: FTDIBUS\VID_0403+PID_6001+A10KXYZA\0000,
// whose number carries the chip's port letter; a composite device's interface,
// USB\VID_2341&PID_0043&MI_00\6&...): there the serial number is the USB device's, its parent's,
// as the USB device gives it and as Linux shows it.
void device_identity(SP_DEVINFO_DATA& device, HardwareId& id)
{
    id = HardwareId{};
    wchar_t wide[MAX_DEVICE_ID_LEN + 1] = {};
    char text[MAX_DEVICE_ID_LEN * 3 + 1];
    if (CM_Get_Device_IDW(device.DevInst, wide, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) {
        return;
    }
    to_utf8(wide, text, sizeof text);
    if (!parse_hardware_id(text, id)) {
        return;
    }
    DEVINST parent = 0;
    HardwareId above;
    if (CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS &&
        CM_Get_Device_IDW(parent, wide, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
        to_utf8(wide, text, sizeof text);
        if (std::strncmp(text, "USB\\", 4) == 0 && parse_hardware_id(text, above) &&
            std::strcmp(above.usb_id, id.usb_id) == 0 && above.serial[0] != '\0') {
            copy_port_text(id.serial, sizeof id.serial, above.serial);
        }
    }
}

// Whether `a` and `b` name the same port: COM names are taken in any case, and "\\.\COM7" is COM7.
bool same_port_name(const char* a, const char* b)
{
    const auto bare = [](const char* name) { return std::strncmp(name, "\\\\.\\", 4) == 0 ? name + 4 : name; };
    // A device's port name is at most 64 bytes (each_port_device); a longer one is another.
    constexpr std::size_t COMPARED_UNITS = 128;
    wchar_t wide_a[COMPARED_UNITS];
    wchar_t wide_b[COMPARED_UNITS];
    return utf8_to_utf16_text(bare(a), wide_a, sizeof wide_a / sizeof wide_a[0]) &&
           utf8_to_utf16_text(bare(b), wide_b, sizeof wide_b / sizeof wide_b[0]) &&
           CompareStringOrdinal(wide_a, -1, wide_b, -1, TRUE) == CSTR_EQUAL;
}

// Hands `visit` each present device with a port name, of both lists: a device in both is handed
// once, from the first. `visit` returns true to stop. Each look asks SetupAPI afresh: ports come
// and go.
template <typename Visit>
void each_port_device(Visit visit)
{
    struct List {
        const GUID* guid;
        DWORD flags;
    };
    const List lists[] = {{&PORTS_CLASS, DIGCF_PRESENT}, {&COMPORT_INTERFACE, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE}};
    DWORD seen[LISTED_MAX_DEVICES] = {};
    std::size_t seen_count = 0;
    for (const List& list : lists) {
        const HDEVINFO set = SetupDiGetClassDevsW(list.guid, nullptr, nullptr, list.flags);
        if (set == INVALID_HANDLE_VALUE) {
            continue;
        }
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        bool stop = false;
        for (DWORD index = 0; !stop && SetupDiEnumDeviceInfo(set, index, &device); ++index) {
            bool known = false;
            for (std::size_t i = 0; i < seen_count; ++i) {
                known = known || seen[i] == device.DevInst;
            }
            char name[64];
            if (known || !device_port_name(set, device, name, sizeof name)) {
                continue;
            }
            if (seen_count < LISTED_MAX_DEVICES) {
                seen[seen_count++] = device.DevInst;
            }
            stop = visit(set, device, name);
        }
        SetupDiDestroyDeviceInfoList(set);
        if (stop) {
            return;
        }
    }
}

// COM1 to COM256 are the names Windows hands out by itself; a map that lists more has the rest
// left out.
constexpr std::size_t LISTED_MAX = 256;
// A port's name in the map: "COM" and a number, or a virtual driver's own name; longer is left
// out. The value's name is the kernel device's (\Device\Serial0, \Device\VCP0...).
constexpr DWORD NAME_UNITS_MAX = 64;
constexpr DWORD VALUE_NAME_UNITS_MAX = 256;

char listed[LISTED_MAX][NAME_UNITS_MAX * 3];  // in UTF-8, at most 3 bytes a unit

// The port `name` with what SetupAPI knows of its device, into `port`: the USB ids and serial
// number; the driver's maker as the manufacturer and the friendly name as the product (Windows
// shows the USB device's own strings only to some drivers, and not through these calls); the
// driver's service; and, in the link's place, where the device is plugged in.
void describe_port(const char* name, SerialPortInfo& port)
{
    port = SerialPortInfo{};
    copy_port_text(port.name, sizeof port.name, name);
    each_port_device([&](HDEVINFO set, SP_DEVINFO_DATA& device, const char* port_name) {
        if (!same_port_name(port_name, name)) {
            return false;
        }
        HardwareId id;
        device_identity(device, id);
        copy_port_text(port.usb_id, sizeof port.usb_id, id.usb_id);
        copy_port_text(port.serial, sizeof port.serial, id.serial);
        device_text(set, device, SPDRP_MFG, port.manufacturer, sizeof port.manufacturer);
        device_text(set, device, SPDRP_FRIENDLYNAME, port.product, sizeof port.product);
        device_text(set, device, SPDRP_SERVICE, port.driver, sizeof port.driver);
        device_text(set, device, SPDRP_LOCATION_INFORMATION, port.link, sizeof port.link);
        return true;
    });
}

}  // namespace

std::size_t serial_ports_list(const SerialPortRoots&, SerialPortVisitor visitor)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return 0;  // no map: no port has been present since the system started
    }
    std::size_t count = 0;
    for (DWORD index = 0; count < LISTED_MAX; ++index) {
        wchar_t value_name[VALUE_NAME_UNITS_MAX];
        DWORD value_name_units = VALUE_NAME_UNITS_MAX;
        wchar_t data[NAME_UNITS_MAX + 1] = {};
        DWORD data_bytes = NAME_UNITS_MAX * sizeof(wchar_t);
        DWORD type = 0;
        const LONG status = RegEnumValueW(key, index, value_name, &value_name_units, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &data_bytes);
        if (status == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (status != ERROR_SUCCESS || type != REG_SZ || data[0] == L'\0') {
            continue;  // a name or a name's data too long, or no name
        }
        if (WideCharToMultiByte(CP_UTF8, 0, data, -1, listed[count], static_cast<int>(sizeof listed[count]), nullptr,
                                nullptr) > 0) {
            ++count;
        }
    }
    RegCloseKey(key);
    // In the order of their names, as on Linux; a few dozen names at most.
    for (std::size_t i = 1; i < count; ++i) {
        for (std::size_t j = i; j > 0 && std::strcmp(listed[j - 1], listed[j]) > 0; --j) {
            char held[sizeof listed[0]];
            std::memcpy(held, listed[j], sizeof held);
            std::memcpy(listed[j], listed[j - 1], sizeof held);
            std::memcpy(listed[j - 1], held, sizeof held);
        }
    }
    static SerialPortInfo port;
    for (std::size_t i = 0; i < count; ++i) {
        describe_port(listed[i], port);
        visitor.found(visitor.context, port);
    }
    return count;
}

bool serial_port_describe(const SerialPortRoots&, const char* path, SerialPortInfo& port)
{
    // A port's name (COM7, \\.\COM7, a virtual driver's own) is a name in the system's table
    // of device names, which tells whether it is there without opening it (an open may change
    // its modem lines). A path of any other form is shown as named: only an open would tell.
    const char* device = std::strncmp(path, "\\\\.\\", 4) == 0 ? path + 4 : path;
    if (std::strpbrk(device, "\\/:") == nullptr) {
        static wchar_t wide[MAX_PATH];
        // Each name maps to a kernel device or a few (\Device\Serial0); only whether it maps to
        // any counts. Only a name the table does not hold is no port: a look that fails
        // otherwise (a target that does not fit) tells nothing, and the name is shown.
        static wchar_t target[VALUE_NAME_UNITS_MAX];
        if (!utf8_to_utf16_text(device, wide, sizeof wide / sizeof wide[0]) ||
            (QueryDosDeviceW(wide, target, VALUE_NAME_UNITS_MAX) == 0 && GetLastError() == ERROR_FILE_NOT_FOUND)) {
            return false;
        }
    }
    describe_port(path, port);
    return true;
}

bool serial_port_identity(const SerialPortRoots&, const char* name, PortIdentity& identity)
{
    identity = PortIdentity{};
    each_port_device([&](HDEVINFO, SP_DEVINFO_DATA& device, const char* port_name) {
        if (!same_port_name(port_name, name)) {
            return false;
        }
        HardwareId id;
        device_identity(device, id);
        copy_port_text(identity.usb_id, sizeof identity.usb_id, id.usb_id);
        copy_port_text(identity.serial, sizeof identity.serial, id.serial);
        return true;
    });
    // A name SetupAPI does not know may still be a port (a virtual driver's): the open tells.
    return true;
}

std::size_t serial_ports_find(const SerialPortRoots&, const PortIdentity& wanted, char* name, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    name[0] = '\0';
    std::size_t count = 0;
    each_port_device([&](HDEVINFO, SP_DEVINFO_DATA& device, const char* port_name) {
        HardwareId id;
        device_identity(device, id);
        PortIdentity identity;
        copy_port_text(identity.usb_id, sizeof identity.usb_id, id.usb_id);
        copy_port_text(identity.serial, sizeof identity.serial, id.serial);
        if (port_identity_matches(wanted, identity)) {
            if (count == 0 || std::strcmp(port_name, name) < 0) {
                copy_port_text(name, size, port_name);
            }
            ++count;
        }
        return false;
    });
    return count;
}
