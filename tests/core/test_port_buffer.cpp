// The direct reader's port buffer, on stand-ins for a serial port: a regular
// file (always ready, then end of file) and pipes (idle line, wake-up).
#include "core/port_buffer.hpp"

#ifdef TWX_HAVE_PORT_BUFFER
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"

namespace {

using twx::PortBuffer;
using Status = PortBuffer::Status;

PortBuffer::Clock::time_point in_ms(int ms) { return PortBuffer::Clock::now() + std::chrono::milliseconds(ms); }

int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// A regular file of n bytes (value i % 251 at offset i), opened for reading.
int file_of(size_t n) {
    char path[] = "/tmp/twx_port_buffer_XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i % 251);
    for (size_t done = 0; done < n;) done += static_cast<size_t>(write(fd, data.data() + done, n - done));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (pipe(p) == 0) r = p[0], w = p[1];
    }
    ~Pipe() {
        if (r >= 0) close(r);
        if (w >= 0) close(w);
    }
};

}  // namespace

TEST_CASE("port_buffer", read_ahead_stays_within_its_bound) {
    // A port that has far more than the bound waiting: whatever the reader
    // has consumed, the buffer never holds more than the bound, and no byte
    // is skipped or repeated.
    const size_t bound = PortBuffer::kMostBuffered;
    int fd = file_of(3 * bound + 1000);
    Pipe wake;
    PortBuffer b(fd, wake.r);
    CHECK(b.valid());
    size_t offset = 0;
    const size_t takes[] = {0, 10, 59, 20000, bound / 2, 7};
    for (size_t take : takes) {
        b.consume(take);
        offset += take;
        b.fill_now();
        CHECK(b.available() <= bound);
        CHECK_EQ(int(b.data()[0]), int(offset % 251));
    }
    // The wait reads only what it needs beyond the bound as well.
    b.consume(b.available() - 3);
    CHECK(b.wait_for(60, true, in_ms(1000)) == Status::Ready);
    CHECK(b.available() <= bound);
    close(fd);
}

TEST_CASE("port_buffer", waits_end_short_woken_or_stale) {
    Pipe port, wake;
    PortBuffer b(port.r, wake.r);
    CHECK(b.wait_for(4, true, in_ms(20)) == Status::Short);
    CHECK(write(port.w, "\xFE\x10", 2) == 2);
    CHECK(b.wait_for(4, true, in_ms(20)) == Status::Short);
    CHECK_EQ(b.available(), size_t(2));
    // A byte on the wake-up pipe cuts a wait short and is taken off the pipe.
    CHECK(write(wake.w, "x", 1) == 1);
    CHECK(b.wait_for(4, false, {}) == Status::Woken);
    CHECK(!b.stale());
    CHECK(b.wait_for(4, true, in_ms(20)) == Status::Short);
    CHECK(write(port.w, "\x00\x01", 2) == 2);
    CHECK(b.wait_for(4, false, {}) == Status::Ready);
    // The port closed: its wake-up pipe lost its writer, every wait ends at once.
    close(wake.w);
    wake.w = -1;
    b.consume(4);
    CHECK(b.wait_for(1, false, {}) == Status::Woken);
    CHECK(b.stale());
}

TEST_CASE("port_buffer", end_of_data_and_read_errors) {
    // Ready, then no data: an unplugged adapter. The bytes before it come first.
    int fd = file_of(5);
    Pipe wake;
    {
        PortBuffer b(fd, wake.r);
        CHECK(b.wait_for(5, true, in_ms(1000)) == Status::Ready);
        b.consume(5);
        CHECK(b.wait_for(1, true, in_ms(1000)) == Status::Hangup);
    }
    close(fd);
    // A read the system refuses.
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    PortBuffer b(dir, wake.r);
    close(dir);  // the buffer reads its own duplicate
    CHECK(b.wait_for(1, true, in_ms(1000)) == Status::Failed);
    CHECK_EQ(b.error(), EISDIR);
}

TEST_CASE("port_buffer", duplicates_are_closed_once) {
    Pipe port, wake;
    int before = open_descriptors();
    {
        PortBuffer b(port.r, wake.r);
        CHECK(b.valid());
        CHECK_EQ(open_descriptors(), before + 2);
        CHECK(fcntl(port.r, F_GETFD) != -1 && fcntl(wake.r, F_GETFD) != -1);
    }
    CHECK_EQ(open_descriptors(), before);
    CHECK(fcntl(port.r, F_GETFD) != -1 && fcntl(wake.r, F_GETFD) != -1);
    PortBuffer bad(-1, wake.r);
    CHECK(!bad.valid());
    CHECK_EQ(open_descriptors(), before + 1);
}
#endif
