// The serial ports in the registry's serial map, HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM:
// each port's driver adds a value there while the port is present, its data the port's name
// (COM3). The map says nothing more of a port; what SetupAPI knows of its device (its friendly
// name, its hardware id for parse_hardware_id) is not asked yet. No port is opened.

#include <windows.h>

#include <cstring>

#include "channels/serial_ports.h"

namespace {

// COM1 to COM256 are the names Windows hands out by itself; a map that lists more has the rest
// left out.
constexpr std::size_t LISTED_MAX = 256;
// A port's name in the map: "COM" and a number, or a virtual driver's own name; longer is left
// out. The value's name is the kernel device's (\Device\Serial0, \Device\VCP0...).
constexpr DWORD NAME_UNITS_MAX = 64;
constexpr DWORD VALUE_NAME_UNITS_MAX = 256;

char listed[LISTED_MAX][NAME_UNITS_MAX * 3];  // in UTF-8, at most 3 bytes a unit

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
        port = SerialPortInfo{};
        copy_port_text(port.name, sizeof port.name, listed[i]);
        visitor.found(visitor.context, port);
    }
    return count;
}

bool serial_port_describe(const SerialPortRoots&, const char* path, SerialPortInfo& port)
{
    // Whether a port is there cannot be told without opening it: it is shown as named.
    port = SerialPortInfo{};
    copy_port_text(port.name, sizeof port.name, path);
    return true;
}

bool serial_port_identity(const SerialPortRoots&, const char*, PortIdentity& identity)
{
    // Not asked of SetupAPI yet: every port is a line with no identity, opened as it is.
    identity = PortIdentity{};
    return true;
}

std::size_t serial_ports_find(const SerialPortRoots&, const PortIdentity&, char* name, std::size_t size)
{
    if (size > 0) {
        name[0] = '\0';
    }
    return 0;
}
