// Platform naming of the twin files and the model-name rules that keep file
// searches inside their directory.
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/twin_platform.hpp"

namespace {
using Targets = std::vector<std::string>;
// Joins the targets with commas so each row compares as one string. An absent result shows as
// "none", which keeps it apart from an empty list.
std::string joined(const std::optional<Targets> &t) {
    if (!t) return "none";
    std::string out;
    for (const std::string &s : *t) out += (out.empty() ? "" : ",") + s;
    return out;
}
}  // namespace

// On x86_64 Linux and Windows, the build for the detected vendor is tried first, and Intel leads
// when the vendor is unknown. Any ARM machine on Linux or Windows maps to the single ARM build.
TEST_CASE("platform", artifact_targets_in_the_order_tried) {
    using twin::Vendor;
    struct Row {
        const char *system, *machine;
        Vendor vendor;
        const char *targets;
    };
    const Row rows[] = {
        {"Linux", "x86_64", Vendor::Intel, "Intel_x8664Linux64,AMD_x8664Linux64"},
        {"Linux", "x86_64", Vendor::Amd, "AMD_x8664Linux64,Intel_x8664Linux64"},
        {"Linux", "x86_64", Vendor::None, "Intel_x8664Linux64,AMD_x8664Linux64"},
        {"Linux", "aarch64", Vendor::None, "ARMCompatible_ARM64bitLP64"},
        {"Linux", "armv7l", Vendor::Amd, "ARMCompatible_ARM64bitLP64"},
        {"Darwin", "arm64", Vendor::None, "Apple_ARM64"},
        {"Darwin", "x86_64", Vendor::Amd, "Intel_x8664macOS"},
        {"Windows", "amd64", Vendor::Amd, "AMD_x8664Windows64,Intel_x8664Windows64"},
        {"Windows", "arm64", Vendor::None, "ARMCompatible_ARM64bitLP64"},
        {"linux", "x86_64", Vendor::None, "none"},  // the system as reported: case matters
        {"FreeBSD", "amd64", Vendor::None, "none"},
    };
    for (const Row &r : rows) CHECK_EQ(joined(twin::artifact_targets(r.system, r.machine, r.vendor)), std::string(r.targets));
}

TEST_CASE("platform", vendor_from_processor_description) {
    CHECK(twin::vendor_from_cpuinfo("vendor_id\t: GenuineIntel\n") == twin::Vendor::Intel);
    CHECK(twin::vendor_from_cpuinfo("vendor_id\t: AuthenticAMD\n") == twin::Vendor::Amd);
    // The result does not follow the order of the text: Intel is named first here, yet Amd is
    // returned.
    CHECK(twin::vendor_from_cpuinfo("GenuineIntel AuthenticAMD") == twin::Vendor::Amd);  // AMD wins
    // Text naming neither vendor gives None, which artifact_targets orders like Intel.
    CHECK(twin::vendor_from_cpuinfo("processor : 0\nmodel name : ARMv8") == twin::Vendor::None);
}

TEST_CASE("platform", model_names_stay_one_plain_component) {
    // A plain component is non-empty, is neither . nor .., and has no slash, backslash or NUL.
    // Dots or a wildcard alone still pass, because wildcards are escaped separately.
    for (const char *ok : {"YL40", "a b", "x.y", "...", "*"}) CHECK(twin::is_plain_component(ok));
    for (const char *bad : {"", ".", "..", "a/b", "a\\b", "/abs"}) CHECK(!twin::is_plain_component(bad));
    CHECK(!twin::is_plain_component(std::string("a\0b", 3)));
    // Each of *, ? and [ is wrapped in brackets so a glob matches it literally; a ] on its own is
    // left unchanged.
    CHECK_EQ(twin::escape_wildcards("a*b?c[d]"), std::string("a[*]b[?]c[[]d]"));
    CHECK_EQ(twin::escape_wildcards("YL40"), std::string("YL40"));
}

TEST_CASE("platform", platform_keys) {
    struct Row {
        const char *system;
        const char *detail;  // null: the detail query failed
        const char *key;
    };
    // Unknown or empty systems fall back to linux64_intel. On linux, a detail naming authenticamd
    // selects the AMD key; on darwin, only a detail of exactly arm64 selects the ARM key.
    const Row rows[] = {
        {"linux", "x86_64 authenticamd", "linux64_amd"},
        {"linux", "x86_64", "linux64_intel"},
        {"linux", nullptr, "linux64_intel"},
        {"darwin", "arm64", "macos_arm"},
        {"darwin", "arm64e", "macos_intel"},  // only arm64 itself
        {"darwin", nullptr, "macos_intel"},
        {"windows", nullptr, "win64"},
        {"freebsd", nullptr, "linux64_intel"},
        {"", nullptr, "linux64_intel"},
    };
    for (const Row &r : rows) {
        // The detail is passed by pointer, so a failed query (null) stays distinct from an empty
        // answer.
        std::string detail = r.detail ? r.detail : "";
        CHECK_EQ(std::string(twin::platform_key(r.system, r.detail ? &detail : nullptr)), std::string(r.key));
    }
    // key_detail tells which extra query a system needs: processor text on linux, the machine name
    // on darwin and none elsewhere. An unrecognised system also gets None.
    CHECK(twin::key_detail("linux") == twin::KeyDetail::Processor);
    CHECK(twin::key_detail("darwin") == twin::KeyDetail::Machine);
    CHECK(twin::key_detail("windows") == twin::KeyDetail::None);
    CHECK(twin::key_detail("Linux") == twin::KeyDetail::None);  // keys are matched lower-cased
}
