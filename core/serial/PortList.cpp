// Serial port discovery from sysfs alone: opening a port to probe it would toggle its modem
// lines and could disturb whatever is attached.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/serial/SerialPort.h"

namespace mivo::serial {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string baseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Whether the device or one of its parents is bound to the 8250 driver. Older kernels bind the
// tty's device itself; newer ones put serial-core port and controller devices in between.
bool under8250(const std::string& entry) {
    std::string node = resolved(entry + "/device");
    for (int level = 0; level < 4 && node.size() > 1; ++level) {
        if (baseName(resolved(node + "/driver")) == "serial8250") return true;
        node = node.substr(0, node.find_last_of('/'));
    }
    return false;
}

// The 8250 driver registers its full count of ttyS ports whether or not a UART answers; the
// ones without hardware report port type 0 (unknown).
bool isEmptyUartSlot(const std::string& entry) {
    std::ifstream in(entry + "/type");
    int type = -1;
    if (!(in >> type) || type != 0) return false;
    return under8250(entry);
}

bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// ttyS2 before ttyS10: digit runs compare by value, the rest by character.
int naturalCompare(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei]))
                ++ei;
            while (ej < b.size() && isDigit(b[ej]))
                ++ej;
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0')
                ++si;
            while (sj + 1 < ej && b[sj] == '0')
                ++sj;
            const std::size_t li = ei - si, lj = ej - sj;
            if (li != lj) return li < lj ? -1 : 1;
            const int c = a.compare(si, li, b, sj, lj);
            if (c != 0) return c;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
            ++i;
            ++j;
        }
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

}  // namespace

std::vector<std::string> listPorts() {
    return listPorts("/sys/class/tty", "/dev");
}

std::vector<std::string> listPorts(const std::string& sysClassTty, const std::string& devDir) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(sysClassTty.c_str());
    if (dir == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot list " + sysClassTty);
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;
        const std::string entry = sysClassTty + "/" + name;
        // Virtual terminals, the console and ptmx have no device behind them.
        if (!exists(entry + "/device")) continue;
        if (isEmptyUartSlot(entry)) continue;
        names.push_back(name);
    }
    ::closedir(dir);

    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = naturalCompare(a, b);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names)
        paths.push_back(devDir + "/" + name);
    return paths;
}

}  // namespace mivo::serial
