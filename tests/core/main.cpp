// Runs the cases of one group (ctest passes its name) or, without an
// argument, every case. A group that matches no case fails, so a misspelt
// test registration cannot pass by checking nothing.
#include <cstdio>
#include <cstring>

#include "check.hpp"

int main(int argc, char **argv) {
    const char *group = argc > 1 ? argv[1] : nullptr;
    int run = 0, failed = 0;
    for (const check::Case &c : check::registry()) {
        if (group && std::strcmp(group, c.group) != 0) continue;
        int before = check::failures();
        c.fn();
        ++run;
        if (check::failures() != before) {
            ++failed;
            std::fprintf(stderr, "FAILED %s/%s\n", c.group, c.name);
        }
    }
    std::printf("%d cases run, %d failed%s%s\n", run, failed, group ? " in group " : "", group ? group : "");
    if (run == 0) {
        std::fprintf(stderr, "no case in group %s\n", group ? group : "(all)");
        return 2;
    }
    return failed ? 1 : 0;
}
