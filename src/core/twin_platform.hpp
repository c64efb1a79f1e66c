// Platform naming and twin file-name rules, with no Python dependency: which
// file-name suffixes a platform's twins carry, in the order they are tried,
// the processor vendor from the kernel's processor description, and the
// checks that keep a model name inside the directory being searched.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace twin {

// Catalogue keys of the platforms.
inline constexpr const char *kKeyLinuxAmd = "linux64_amd";
inline constexpr const char *kKeyLinuxIntel = "linux64_intel";
inline constexpr const char *kKeyMacArm = "macos_arm";
inline constexpr const char *kKeyMacIntel = "macos_intel";
inline constexpr const char *kKeyWindows = "win64";

// Last part of twin file names.
inline constexpr const char *kIntelLinux = "Intel_x8664Linux64";
inline constexpr const char *kAmdLinux = "AMD_x8664Linux64";
inline constexpr const char *kArm = "ARMCompatible_ARM64bitLP64";
inline constexpr const char *kAppleArm = "Apple_ARM64";
inline constexpr const char *kIntelMac = "Intel_x8664macOS";
inline constexpr const char *kIntelWindows = "Intel_x8664Windows64";
inline constexpr const char *kAmdWindows = "AMD_x8664Windows64";

// The platform key's one detail beyond the system: on Linux the processor
// description (an AMD processor has twins of its own), on macOS the machine.
enum class KeyDetail { None, Processor, Machine };

// `system` lower-cased, as the catalogue's keys are.
inline KeyDetail key_detail(const std::string &system) {
    if (system == "linux") return KeyDetail::Processor;
    if (system == "darwin") return KeyDetail::Machine;
    return KeyDetail::None;
}

// Catalogue key of a platform. `detail` is the lower-cased answer to the
// query key_detail names, or null when that query failed: the key then
// falls back to the system's most common build. An unknown system is taken
// for Linux on Intel.
inline const char *platform_key(const std::string &system, const std::string *detail) {
    switch (key_detail(system)) {
        case KeyDetail::Processor:
            return detail && detail->find("amd") != std::string::npos ? kKeyLinuxAmd : kKeyLinuxIntel;
        case KeyDetail::Machine:
            return detail && *detail == "arm64" ? kKeyMacArm : kKeyMacIntel;
        case KeyDetail::None:
            break;
    }
    return system == "windows" ? kKeyWindows : kKeyLinuxIntel;
}

enum class Vendor { None, Intel, Amd };

inline bool contains(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

// The AMD marker wins when both appear (some hypervisors report both).
inline Vendor vendor_from_cpuinfo(const std::string &text) {
    if (contains(text, "AuthenticAMD")) return Vendor::Amd;
    if (contains(text, "GenuineIntel")) return Vendor::Intel;
    return Vendor::None;
}

// The detected vendor's target first, then the fixed Intel-then-AMD order.
inline std::vector<std::string> x86_targets(Vendor vendor, const char *intel, const char *amd) {
    if (vendor == Vendor::Amd) return {amd, intel};
    return {intel, amd};
}

// Targets in the order they are tried; nullopt for a system we build no twins
// for. `system` is as reported (case matters), `machine` already lower-cased.
// Linux also knows ARM machines as aarch64; Windows reports them as ARM64.
inline std::optional<std::vector<std::string>> artifact_targets(const std::string &system,
                                                                const std::string &machine, Vendor vendor) {
    if (system == "Linux") {
        if (contains(machine, "arm") || contains(machine, "aarch64")) return std::vector<std::string>{kArm};
        return x86_targets(vendor, kIntelLinux, kAmdLinux);
    }
    if (system == "Darwin") return std::vector<std::string>{machine == "arm64" ? kAppleArm : kIntelMac};
    if (system == "Windows") {
        if (contains(machine, "arm")) return std::vector<std::string>{kArm};
        return x86_targets(vendor, kIntelWindows, kAmdWindows);
    }
    return std::nullopt;
}

// A model name becomes part of file names and wildcard patterns inside one
// directory, so it must be one plain file-name component: not empty, not a
// relative step, and without separators (either kind, on every system) or NUL.
inline bool is_plain_component(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Wildcard characters stand for themselves once each sits alone in a
// bracket set: "a*b" -> "a[*]b".
inline std::string escape_wildcards(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace twin
